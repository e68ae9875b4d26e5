#pragma once

#include "privileged/MountDescription.h"
#include "privileged/MountIdentity.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace privileged {

// The mounts of this process's namespace, asked of the kernel by unique id
// (statx, statmount, listmount): no file system is asked anything and no
// table under /proc is read, so a volume that never answers cannot stall it.
class Mounts {
public:
  // The mount `fd` lies on. Throws std::system_error.
  static MountIdentity identityOf(int fd);
  // The mount with unique id `id`; nothing once it is gone. Throws
  // std::system_error on any other failure.
  static std::optional<MountDescription> describe(std::uint64_t id);
  // Whether `identity` is still attached (its id names a mount of that device).
  static bool attached(const MountIdentity& identity);
  // Every mount of the namespace, or those directly on `parent`.
  static std::vector<MountDescription> all();
  static std::vector<MountDescription> childrenOf(std::uint64_t parent);

  // Unmounts `identity` (umount2 flags) where it is attached now: its
  // current path is found from its id, the parent directory walked to
  // without links or a look inside a FUSE or pseudo file system, and the
  // name there must still hold that mount. 0, or an error number: ENOENT
  // once it is gone, ESTALE when the name holds another mount, EXDEV when
  // the walk would look inside a volume.
  static int unmount(const MountIdentity& identity, int flags);
};

} // namespace privileged
