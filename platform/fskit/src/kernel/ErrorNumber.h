#pragma once

#include "fskit/Error.h"

#include <exception>

namespace fskit::kernel {

// The error number the kernel is told for an error of the volume: a POSIX
// error keeps its code, FSKit's own codes get the nearest number, anything
// else (or a code no errno can carry) is EIO.
int errorNumber(const Error& error);
// The same for whatever an operation threw.
int errorNumber(std::exception_ptr exception);

} // namespace fskit::kernel
