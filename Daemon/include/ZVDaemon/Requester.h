#pragma once

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <memory>

namespace ZVDaemon {

// The process that asked for a device or a mount point, pinned by a process descriptor:
// what it made is its own until it ends.
struct Requester {
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = -1;
  std::shared_ptr<const support::UniqueFd> process;

  // Whether the process still runs; one without a descriptor counts as ended.
  bool alive() const;
  // Whether `other` pins the same process.
  bool isSameProcess(const support::UniqueFd* other, pid_t otherPid) const;
};

} // namespace ZVDaemon
