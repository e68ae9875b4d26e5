#pragma once

#include "xpc/Error.h"

namespace xpc::detail {

// A frame from a peer that breaks the wire format; the connection it came on ends.
class WireFormatError : public Error {
public:
  using Error::Error;
};

} // namespace xpc::detail
