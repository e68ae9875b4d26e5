#pragma once

#include <stdexcept>
#include <string>

namespace mountprogram {

// A step of the mount that failed: the error number the library is told, and why.
class MountFailure : public std::runtime_error {
public:
  MountFailure(int errorNumber, const std::string& reason) : std::runtime_error(reason), errorNumber_(errorNumber) {}

  int errorNumber() const noexcept { return errorNumber_; }

private:
  int errorNumber_;
};

} // namespace mountprogram
