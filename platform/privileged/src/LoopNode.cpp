/*
 * Lends a loop device's node to a user and takes it back. The caller gets a checked descriptor
 * from open(), records the node's state with of() before giveTo() changes it, and hands that
 * record to restore() afterwards. The changes go through the descriptor, so they reach the same
 * node whatever happens to its path.
 */
#include "privileged/LoopNode.h"

#include "privileged/PathWalk.h"

#include "support/LoopDeviceName.h"

#include <fcntl.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace privileged {

namespace {

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

} // namespace

support::UniqueFd LoopNode::open(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || !support::isLoopDeviceName(path.substr(slash + 1)))
    fail(ENOTBLK, "not a loop device's name");
  // Opening a loop device reads nothing from it, bound or not.
  support::UniqueFd node = PathWalk::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat status {};
  if (::fstat(node.get(), &status) != 0) fail(errno, "fstat");
  if (!S_ISBLK(status.st_mode) || major(status.st_rdev) != LOOP_MAJOR) fail(ENOTBLK, "not a loop device");
  return node;
}

LoopNode::Owner LoopNode::of(int node) {
  struct stat status {};
  if (::fstat(node, &status) != 0) fail(errno, "fstat");
  // Keeps the permission bits and drops the file type: 060660 becomes 0660.
  return Owner{status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07777)};
}

void LoopNode::giveTo(int node, uid_t user, const Owner& before) {
  // The mode is narrowed first, so the group and others have lost access by the time the owner
  // changes.
  if (::fchmod(node, 0600) != 0 || ::fchown(node, user, 0) != 0) {
    // Saved now, because the calls that undo the change may overwrite errno.
    int error = errno;
    ::fchown(node, before.user, before.group);
    ::fchmod(node, before.mode);
    fail(error, "cannot give the node away");
  }
}

void LoopNode::restore(int node, const Owner& owner) {
  // The owner goes back before the mode is widened. The mode must also come last because fchown
  // may clear set-id bits.
  if (::fchown(node, owner.user, owner.group) != 0 || ::fchmod(node, owner.mode) != 0)
    fail(errno, "cannot give the node back");
}

} // namespace privileged
