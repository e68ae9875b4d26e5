#include "privileged/ActingAs.h"

#include "log/FatalError.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace privileged {

namespace {

// The raw calls change the calling thread alone; the C library's wrappers of
// setgroups would change every thread of the process.
long setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data());
}

uid_t fileSystemUser() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t fileSystemGroup() { return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

} // namespace

ActingAs::ActingAs(const FileSystemIdentity& identity) : user_(fileSystemUser()), group_(fileSystemGroup()) {
  int count = ::getgroups(0, nullptr);
  if (count < 0) throw std::system_error(errno, std::generic_category(), "getgroups");
  groups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, groups_.data()) != count) throw std::system_error(errno, std::generic_category(), "getgroups");
  if (identity.groups != groups_ && setThreadGroups(identity.groups) != 0)
    throw std::system_error(errno, std::generic_category(), "setgroups");
  // Group first: once the user is not root, the group may no longer change.
  ::syscall(SYS_setfsgid, identity.group);
  ::syscall(SYS_setfsuid, identity.user);
  if (fileSystemGroup() != identity.group || fileSystemUser() != identity.user) {
    ::syscall(SYS_setfsuid, user_);
    ::syscall(SYS_setfsgid, group_);
    setThreadGroups(groups_);
    throw std::system_error(EPERM, std::generic_category(), "setfsuid");
  }
}

ActingAs::~ActingAs() {
  ::syscall(SYS_setfsuid, user_);
  ::syscall(SYS_setfsgid, group_);
  // A thread left with a caller's identity would act for them later.
  if (fileSystemUser() != user_ || fileSystemGroup() != group_ || setThreadGroups(groups_) != 0)
    fatalError("Cannot take back this thread's file-system identity");
}

} // namespace privileged
