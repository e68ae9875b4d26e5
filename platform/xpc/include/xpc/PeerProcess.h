#pragma once

#include <sys/types.h>

namespace xpc {

// The sender of one datagram, as the kernel vouched for it.
struct PeerProcess {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // A pidfd the kernel made for the sender when it sent (borrowed; -1 when missing). It
  // pins the process, so a recycled pid cannot pass for it.
  int pidfd = -1;
};

} // namespace xpc
