#pragma once

#include <stdexcept>
#include <string>

namespace orvelfinder {

// Why an action on a daemon could not be carried out.
class OrvelDaemonError : public std::runtime_error {
public:
  enum class Code {
    entryNotFound,   // the daemon gave no entry for the path
    notLinked,       // the daemon has no mount point or no file-system name
  };

  OrvelDaemonError(Code code, const std::string& reason) : std::runtime_error(reason), code_(code) {}
  Code code() const noexcept { return code_; }

private:
  Code code_;
};

} // namespace orvelfinder
