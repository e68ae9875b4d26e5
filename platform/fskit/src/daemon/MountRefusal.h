#pragma once

#include <stdexcept>
#include <string>

namespace fskit {

// Why fskitd turns a request down: the error number and the reason its
// caller is told.
class MountRefusal : public std::runtime_error {
public:
  MountRefusal(int code, const std::string& reason) : std::runtime_error(reason), code_(code) {}

  int code() const noexcept { return code_; }

private:
  int code_;
};

} // namespace fskit
