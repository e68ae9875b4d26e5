#pragma once

#include "xpc/PeerProcess.h"

#include <sys/types.h>

#include <optional>

namespace fskit {

// Who sent a request, as the kernel recorded it when the connection was made.
struct Caller {
  uid_t uid; // effective user at connect time
  gid_t gid; // real group of the pinned process: the mount program runs with its identity's group

  bool isRoot() const noexcept { return uid == 0; }

  // The caller behind a peer connection; nullopt when its process is not
  // pinned. Nothing is read from a recycled pid: a process gone since it
  // connected counts with its user's primary group.
  static std::optional<Caller> of(const xpc::PeerProcess& peer);
};

} // namespace fskit
