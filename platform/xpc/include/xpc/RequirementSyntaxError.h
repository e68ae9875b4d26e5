#pragma once

#include "xpc/Error.h"

namespace xpc {

// A peer requirement text outside the language the stand-in understands.
class RequirementSyntaxError : public Error {
public:
  using Error::Error;
};

} // namespace xpc
