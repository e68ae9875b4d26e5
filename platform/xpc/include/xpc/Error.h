#pragma once

#include <stdexcept>

namespace xpc {

// Base of every error the XPC stand-in throws.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace xpc
