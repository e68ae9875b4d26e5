/*
 * Supplies root, the disk group (or group 0 without one) and mode 0660 when a found node is not
 * root's.
 */
#include "ZVDaemon/NodeState.h"

#include <grp.h>

namespace ZVDaemon {

NodeState NodeState::standard() {
  gid_t disk = 0;
  if (const struct group* entry = ::getgrnam("disk")) disk = entry->gr_gid;
  return NodeState{0, disk, 0660};
}

NodeState NodeState::original(const NodeState& found, const NodeState& standard) {
  return found.user == 0 ? found : standard;
}

} // namespace ZVDaemon
