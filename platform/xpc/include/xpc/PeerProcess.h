#pragma once

#include <sys/types.h>

namespace xpc {

// The process at the other end of a connection, as the kernel recorded it when the
// connection was made (never what the peer says later).
struct PeerProcess {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1); // effective user at connect time
  gid_t gid = static_cast<gid_t>(-1); // effective group at connect time: names the identity
  // A pidfd of that process, taken at connect time (borrowed; -1 when missing). It pins
  // the process, so a recycled pid cannot pass for it.
  int pidfd = -1;
};

} // namespace xpc
