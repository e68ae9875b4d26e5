#pragma once

#include "privileged/FileSystemIdentity.h"
#include "xpc/PeerProcess.h"

#include <sys/types.h>

#include <optional>
#include <vector>

namespace fskit {

// Who sent a request, as the kernel recorded it when the connection was made.
struct Caller {
  uid_t uid; // effective user at connect time
  gid_t gid; // real group of the pinned process: the mount program runs with its identity's group
  std::vector<gid_t> groups; // supplementary groups of the pinned process

  bool isRoot() const noexcept { return uid == 0; }
  // What the kernel checks the caller's own file accesses against.
  privileged::FileSystemIdentity fileSystemIdentity() const { return {uid, gid, groups}; }

  // The caller behind a peer connection; nullopt when its process is not
  // pinned. Nothing is read from a recycled pid: a process gone since it
  // connected counts with its user's primary group alone.
  static std::optional<Caller> of(const xpc::PeerProcess& peer);
};

} // namespace fskit
