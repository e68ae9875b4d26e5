#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hdiutil {

// A failed step of a command; main prints it and exits with status 1.
class ToolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;

  static ToolError fromErrno(const std::string& what, int error = errno) {
    return ToolError(what + ": " + std::strerror(error));
  }
};

} // namespace hdiutil
