#pragma once

#include <sys/types.h>

namespace privileged {

// A device node as a file system holds it: its file system's device and its inode.
struct NodeIdentity {
  dev_t fileSystem = 0;
  ino_t inode = 0;
  bool operator==(const NodeIdentity&) const = default;
};

// Whether one process has a device open, told from what the kernel keeps of its
// descriptors (through the service's ProcFs): which node each opened and on which mount.
// No descriptor is followed, taken over or asked anything, so no file of a user's
// volume (one that may never answer) comes into it, and no machine-wide search is made.
class DeviceHolder {
public:
  // At most this many of a process's descriptors are looked at: a module's device is
  // among its first.
  static constexpr int kMaxDescriptors = 4096;

  // Whether the process `pid`, still the one `pidfd` pins, has the node `node` open (not
  // merely as a path).
  static bool holds(pid_t pid, int pidfd, const NodeIdentity& node);
};

} // namespace privileged
