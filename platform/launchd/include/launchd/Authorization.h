#pragma once

#include <sys/types.h>

#include <optional>

namespace launchd {

// The right to bless helpers into the system domain. Only root gets it: there is no
// prompt to raise anyone else.
class Authorization {
public:
  // The authorization of the calling process; nothing, with `status` set to EPERM, when it
  // does not run as root. `status` is 0 on success.
  static std::optional<Authorization> create(int& status);

  uid_t user() const noexcept { return user_; }

private:
  explicit Authorization(uid_t user) : user_(user) {}
  uid_t user_;
};

} // namespace launchd
