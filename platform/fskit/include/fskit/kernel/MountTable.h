#pragma once

#include "privileged/MountIdentity.h"
#include "support/UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fskit::kernel {

// A mount as the kernel names it: its unique id and its device, which stay
// the same when a directory above it is renamed.
using MountIdentity = privileged::MountIdentity;

// The mounts of this process's namespace, asked of the kernel by id: no file
// system is asked anything, so a volume that hangs cannot stall it.
class MountTable {
public:
  struct Entry {
    std::uint64_t id = 0;       // unique
    std::uint32_t legacyId = 0; // what statx's STATX_MNT_ID and the text tables give
    std::uint64_t parent = 0;   // unique
    dev_t device = 0;
    std::string mountPoint;
    std::string type;
    std::string superOptions;
    MountIdentity identity() const { return {id, device}; }
  };

  // Whether `text` can stand as a mount's source: what fsconfig takes (1 to
  // 255 bytes) and no control character, which the kernel lists unescaped
  // and which readers of the table take for a field break.
  static bool fitsSource(std::string_view text);

  static std::vector<Entry> entries();
  static std::optional<Entry> find(MountIdentity identity);
  // The mount `fd` lies on; nullopt (errno set) when it cannot be read.
  static std::optional<MountIdentity> identityOf(int fd);

  // Whether the mount `fd` lies on is a FUSE mount, told without asking its file
  // system; nullopt (errno set) when it cannot be told.
  static std::optional<bool> isFuse(int fd);

  // Opens the directory the absolute `path` names (O_PATH) one name at a time
  // from "/", following no link, and looks no name up inside a FUSE mount or a
  // pseudo file system. An invalid descriptor with errno set on failure: ELOOP
  // for a link, EXDEV for a name inside such a mount.
  static support::UniqueFd openDirectory(std::string_view path);

  // Unmounts the mount (umount2 flags) where it is attached now, its path
  // found from its id. 0, or an error number: ENOENT when the mount is gone,
  // ESTALE when its path leads elsewhere, EXDEV when it lies inside a FUSE
  // mount now, or what umount2 answered.
  static int unmount(MountIdentity mount, int flags);
};

} // namespace fskit::kernel
