/*
 * Decides by the effective user ID alone and sets the status whether it grants or refuses.
 */
#include "launchd/Authorization.h"

#include <unistd.h>

#include <cerrno>

namespace launchd {

std::optional<Authorization> Authorization::create(int& status) {
  uid_t user = ::geteuid();
  if (user != 0) {
    status = EPERM;
    return std::nullopt;
  }
  status = 0;
  return Authorization(user);
}

} // namespace launchd
