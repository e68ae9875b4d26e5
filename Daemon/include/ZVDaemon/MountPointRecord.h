#pragma once

#include "ZVDaemon/Requester.h"

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace ZVDaemon {

// A directory the daemon made in the volumes directory for a mount. It is its requester's
// until that process ends; then it is closed under its volume while one is mounted on it,
// and removed once none is.
struct MountPointRecord {
  std::string name;
  uid_t user = 0;
  gid_t group = 0;
  // The directory made, held open: under a mounted volume it cannot be reached by its name.
  std::shared_ptr<const support::UniqueFd> directory;
  Requester requester;
  // Closed under its volume (root's, mode 0), so nobody writes into it once the volume goes.
  bool handed = false;
};

} // namespace ZVDaemon
