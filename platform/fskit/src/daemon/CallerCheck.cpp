#include "CallerCheck.h"

#include "MountRefusal.h"

#include "support/LoopDeviceName.h"
#include "support/UniqueFd.h"

#include "fskit/URL.h"
#include "fskit/kernel/MountTable.h"

#include <fcntl.h>
#include <linux/major.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fskit {

namespace {

std::string pathOf(int fd) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string target(4096, '\0');
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
    throw MountRefusal(EIO, "Cannot resolve the mount point");
  target.resize(static_cast<std::size_t>(length));
  return target;
}

std::string insideAnotherVolume(const std::string& path) {
  return fmt::format("Mount point {} is inside another volume", path);
}

bool isLoopDevicePath(std::string_view resource) {
  constexpr std::string_view devices = "/dev/";
  return resource.starts_with(devices) && support::isLoopDeviceName(resource.substr(devices.size()));
}

} // namespace

support::UniqueFd CallerCheck::openWithoutLinks(const std::string& path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return support::UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

CheckedMountPoint CallerCheck::mountPoint(const std::string& path, const Caller& caller,
                                          const std::filesystem::path& volumes) {
  if (!path.starts_with('/')) throw MountRefusal(EINVAL, fmt::format("Mount point {} is not an absolute path", path));
  CheckedMountPoint checked;
  checked.directory = kernel::MountTable::openDirectory(path);
  if (!checked.directory) {
    int error = errno;
    if (error == EXDEV) throw MountRefusal(EXDEV, insideAnotherVolume(path));
    if (error == ELOOP)
      throw MountRefusal(ELOOP, fmt::format("Mount point {} is reached through a symbolic link", path));
    if (error == ENOTDIR) throw MountRefusal(ENOTDIR, fmt::format("Mount point {} is not a directory", path));
    throw MountRefusal(error, fmt::format("Mount point {}: {}", path, std::strerror(error)));
  }
  checked.path = pathOf(checked.directory.get());
  // Without syncing, and before anything else: a mounted volume would be asked.
  struct statx mount {};
  if (::statx(checked.directory.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &mount) != 0 ||
      !(mount.stx_mask & STATX_MNT_ID) || !(mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    throw MountRefusal(EIO, fmt::format("Mount point {}: its mount cannot be told", path));
  if (mount.stx_attributes & STATX_ATTR_MOUNT_ROOT)
    throw MountRefusal(EBUSY, fmt::format("Mount point {} is already mounted", checked.path));
  checked.parentMount = mount.stx_mnt_id;
  // Its fstat would ask that volume.
  auto fuse = kernel::MountTable::isFuse(checked.directory.get());
  if (!fuse) throw MountRefusal(EIO, fmt::format("Mount point {}: its mount cannot be told", path));
  if (*fuse) throw MountRefusal(EXDEV, insideAnotherVolume(path));
  struct stat status {};
  if (::fstat(checked.directory.get(), &status) != 0)
    throw MountRefusal(errno, fmt::format("Mount point {}: {}", path, std::strerror(errno)));
  checked.device = status.st_dev;
  checked.inode = status.st_ino;
  // By identity: "/Volumes/x/.." is the same directory.
  struct stat shared {};
  if (::stat(volumes.c_str(), &shared) == 0 && shared.st_dev == status.st_dev && shared.st_ino == status.st_ino)
    throw MountRefusal(EPERM, fmt::format("Mount point {} is the volumes directory itself, which holds every volume",
                                          path));
  if (!caller.isRoot() && status.st_uid != caller.uid)
    throw MountRefusal(EPERM, fmt::format("Mount point {} is not owned by user {}", path, caller.uid));
  return checked;
}

CheckedResource CallerCheck::resource(const std::string& resource, const Caller& caller) {
  if (!resource.starts_with('/')) {
    if (!URL::parse(resource)) throw MountRefusal(EINVAL, fmt::format("Resource {} is not a device or URL", resource));
    if (!caller.isRoot()) throw MountRefusal(EPERM, fmt::format("Only root may mount the URL {}", resource));
    return {resource, 0};
  }
  struct stat status {};
  support::UniqueFd node;
  if (isLoopDevicePath(resource)) node = openWithoutLinks(resource, O_PATH);
  if (!node || ::fstat(node.get(), &status) != 0 || !S_ISBLK(status.st_mode) || major(status.st_rdev) != LOOP_MAJOR)
    throw MountRefusal(ENOTBLK, fmt::format("Resource {} is not a loop device", resource));
  // Judged on the node opened: the daemon gives each device to the user it
  // made it for, so a node that is not the caller's was made for someone else.
  if (!caller.isRoot() && status.st_uid != caller.uid)
    throw MountRefusal(EACCES, fmt::format("Resource {} does not belong to user {}", resource, caller.uid));
  if (!caller.isRoot() && !(status.st_mode & S_IRUSR))
    throw MountRefusal(EACCES, fmt::format("Resource {} is not readable by user {}", resource, caller.uid));
  return {resource, status.st_rdev};
}

} // namespace fskit
