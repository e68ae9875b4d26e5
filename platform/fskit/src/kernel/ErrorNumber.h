#pragma once

#include "fskit/Error.h"

#include <cerrno>
#include <exception>

namespace fskit::kernel {

// The error number the kernel is told for an error of the volume: a POSIX
// error keeps its code, FSKit's own codes get the nearest number, anything
// else (or a code no errno can carry) is EIO.
int errorNumber(const Error& error);
// The same for whatever an operation threw.
int errorNumber(std::exception_ptr exception);
// What the kernel is told when an operation on a node it holds finds no such
// item: the node went with its name (a rename replaced it, say), and ESTALE
// makes the kernel look the path up again where ENOENT would fail the caller.
constexpr int staleIfGone(int code) { return code == ENOENT ? ESTALE : code; }

} // namespace fskit::kernel
