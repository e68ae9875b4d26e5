#pragma once

#include "xpc/Error.h"

namespace xpc {

// A message that cannot travel: not a dictionary, too large or too deep, too many
// descriptors, or holding an object that only lives in one process (a connection, an error).
class EncodingError : public Error {
public:
  using Error::Error;
};

} // namespace xpc
