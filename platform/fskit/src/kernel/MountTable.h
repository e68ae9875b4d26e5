#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace fskit::kernel {

// This process's mounts as /proc/self/mountinfo lists them. Reading it asks
// no file system anything, so a volume that hangs cannot stall it.
class MountTable {
public:
  // The device of the topmost FUSE mount on `mountPoint` (a canonical path).
  static std::optional<dev_t> deviceOf(const std::string& mountPoint);
  // Whether the mount of `device` is attached at `mountPoint`.
  static bool isMounted(const std::string& mountPoint, dev_t device);
};

} // namespace fskit::kernel
