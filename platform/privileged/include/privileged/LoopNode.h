#pragma once

#include "privileged/LoopDevice.h"

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <string_view>

namespace privileged {

// Who a loop device's node belongs to, read and changed through a descriptor of the node,
// never by its path: by the time a name is looked up again, it may lead to the node of
// another device.
class LoopNode {
public:
  struct Owner {
    uid_t user = 0;
    gid_t group = 0;
    mode_t mode = 0;
    bool operator==(const Owner&) const = default;
  };

  // The node `path` ("/dev/loopN", walked like PathWalk does), whether or not a file is
  // bound to its device. Throws std::system_error (ENOTBLK for anything but a loop node).
  static support::UniqueFd open(std::string_view path);

  // The node's owner, group and permission bits now. Throws std::system_error.
  static Owner of(int node);
  static Owner of(const LoopDevice& device) { return of(device.fd()); }
  // The node becomes `user`'s alone: group root, mode 0600. The mode changes first, so
  // that for a moment it is nobody's but root's, never another user's; on failure the
  // node goes back to `before`. Throws std::system_error.
  static void giveTo(int node, uid_t user, const Owner& before);
  static void giveTo(const LoopDevice& device, uid_t user, const Owner& before) { giveTo(device.fd(), user, before); }
  // The node becomes `owner`'s. The owner changes first, so that a user it was given to
  // never holds the node with another mode. Throws std::system_error.
  static void restore(int node, const Owner& owner);
  static void restore(const LoopDevice& device, const Owner& owner) { restore(device.fd(), owner); }
};

} // namespace privileged
