#pragma once

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fskit::kernel {

// The mounts of this process's namespace as /proc/self/mountinfo lists them.
// Reading it asks no file system anything, so a volume that hangs cannot stall
// it. A mount is named by its id and device, which the kernel gives to no
// other mount while it is attached but may give out again at once after, and
// by where the table lists it (which a mount elsewhere cannot share).
struct MountIdentity {
  std::uint64_t id = 0;
  dev_t device = 0;
  std::string mountPoint;
  bool operator==(const MountIdentity&) const = default;
  auto operator<=>(const MountIdentity&) const = default;
};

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
    MountIdentity identity() const { return {id, device, mountPoint}; }
  };

  // Whether `text` can stand as a mount's source: what fsconfig takes (1 to
  // 255 bytes) and no control character, which the kernel lists unescaped
  // and which readers of the table, this one too, take for a field break.
  static bool fitsSource(std::string_view text);

  static std::vector<Entry> entries();
  static std::optional<Entry> find(MountIdentity identity);
  // The mount `fd` lies on; nullopt (errno set) when it cannot be read.
  static std::optional<MountIdentity> identityOf(int fd);

  // Whether the mount `fd` lies on is a FUSE mount, told without asking its file
  // system; nullopt (errno set) when it cannot be told.
  static std::optional<bool> isFuse(int fd);

  // Opens the directory the absolute `path` names (O_PATH) one name at a time
  // from "/", following no link, and looks no name up inside a FUSE mount: its
  // server answers each lookup, or never does, and whoever asked waits for good.
  // The last name may still be the root of one: crossing onto a mount asks its
  // file system nothing. An invalid descriptor with errno set on failure: ELOOP
  // for a link, EXDEV for a name inside a FUSE mount.
  static support::UniqueFd openDirectory(std::string_view path);

  // Unmounts the mount (umount2 flags) where it is attached now. Its path is
  // walked without following any link from a thread with a working directory
  // of its own, and the mount found there must be that one: a path changed since
  // cannot turn the unmount onto another mount (a mount point cannot be
  // renamed while mounted). 0, or an error number: ENOENT when the mount is
  // gone, ESTALE when its path leads elsewhere, EXDEV when it lies inside a
  // FUSE mount now, or what umount2 answered.
  static int unmount(MountIdentity mount, int flags);
};

} // namespace fskit::kernel
