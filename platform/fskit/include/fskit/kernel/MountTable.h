#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fskit::kernel {

// The mounts of this process's namespace as /proc/self/mountinfo lists them.
// Reading it asks no file system anything, so a volume that hangs cannot stall
// it. A mount is named by its id, which the kernel never gives to another
// mount while it is attached; paths and device names can be swapped.
class MountTable {
public:
  struct Entry {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    dev_t device = 0;
    std::string mountPoint;
    std::string type;
    std::string source;
    std::string superOptions;
  };

  static std::vector<Entry> entries();
  static std::optional<Entry> find(std::uint64_t id);
  // The id of the mount `fd` lies on; nullopt (errno set) when it cannot be read.
  static std::optional<std::uint64_t> mountIdOf(int fd);

  // Unmounts mount `id` (umount2 flags) where it is attached now. Its path is
  // walked without following any link from a thread with a working directory
  // of its own, and the mount found there must be `id`: a path changed since
  // cannot turn the unmount onto another mount (a mount point cannot be
  // renamed while mounted). 0, or an error number: ENOENT when the mount is
  // gone, ESTALE when its path leads elsewhere, or what umount2 answered.
  static int unmount(std::uint64_t id, int flags);
};

} // namespace fskit::kernel
