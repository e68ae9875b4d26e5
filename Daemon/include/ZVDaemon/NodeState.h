#pragma once

#include <sys/types.h>

namespace ZVDaemon {

// A device node's owner, group and permission bits.
struct NodeState {
  uid_t user = 0;
  gid_t group = 0;
  mode_t mode = 0660;

  // What a loop device's node is when nobody was given it: root's, group "disk", 0660, as
  // udev makes it.
  static NodeState standard();
  // What a node found as `found` goes back to when its device goes. Only root's state is
  // kept as found: a node that belongs to a user was left so by someone (a user who detached
  // their own device keeps an open node), and giving it back to them would hand them the
  // next device on its number.
  static NodeState original(const NodeState& found, const NodeState& standard);

  bool operator==(const NodeState&) const = default;
};

} // namespace ZVDaemon
