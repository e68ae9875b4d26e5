#pragma once

#include "Caller.h"

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace fskit {

// A mount point as it was checked: the mount is attached to this descriptor,
// never to its path looked up again.
struct CheckedMountPoint {
  support::UniqueFd directory; // O_PATH
  std::string path;            // where it was found, for messages
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t parentMount = 0; // the unique id of the mount the directory lies on
};

// A resource as it was checked; `device` is 0 and `descriptor` empty for a URL.
struct CheckedResource {
  std::string name;
  dev_t device = 0;
  support::UniqueFd descriptor; // the loop device, opened once for the module
};

// What a caller may name in a request. Each check throws MountRefusal. Paths
// are walked with the caller's file-system identity, so a refusal tells the
// caller nothing they could not see themselves.
class CallerCheck {
public:
  // The directory `path` names, opened without following any link: absolute,
  // a directory reached without a lookup inside a FUSE mount or a pseudo file
  // system, on a file system that may hold a mount point, not a mount point
  // already, not `volumes` itself, and owned by the caller unless the caller
  // is root.
  static CheckedMountPoint mountPoint(const std::string& path, const Caller& caller,
                                      const std::filesystem::path& volumes);

  // A resource a module may be started on: a loop block device bound to a
  // file, opened here once, that belongs to the caller (root may name any);
  // root may also name a URL.
  static CheckedResource resource(const std::string& resource, const Caller& caller);
};

} // namespace fskit
