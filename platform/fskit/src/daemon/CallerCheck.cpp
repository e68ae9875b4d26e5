#include "CallerCheck.h"

#include "MountRefusal.h"

#include "privileged/ActingAs.h"
#include "privileged/LoopDevice.h"
#include "privileged/Mounts.h"
#include "privileged/PathWalk.h"

#include "fskit/URL.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fskit {

namespace {

std::string insideAnotherVolume(const std::string& path) {
  return fmt::format("Mount point {} is inside another volume or a system directory", path);
}

} // namespace

CheckedMountPoint CallerCheck::mountPoint(const std::string& path, const Caller& caller,
                                          const std::filesystem::path& volumes) {
  if (!path.starts_with('/')) throw MountRefusal(EINVAL, fmt::format("Mount point {} is not an absolute path", path));
  CheckedMountPoint checked;
  checked.path = path;
  try {
    privileged::ActingAs acting(caller.fileSystemIdentity());
    checked.directory = privileged::PathWalk::openDirectory(path);
  } catch (const std::system_error& failure) {
    int error = failure.code().value();
    if (error == EXDEV) throw MountRefusal(EXDEV, insideAnotherVolume(path));
    if (error == ELOOP)
      throw MountRefusal(ELOOP, fmt::format("Mount point {} is reached through a symbolic link", path));
    if (error == ENOTDIR) throw MountRefusal(ENOTDIR, fmt::format("Mount point {} is not a directory", path));
    throw MountRefusal(error, fmt::format("Mount point {}: {}", path, std::strerror(error)));
  }
  // Asked of the kernel, never of the file system: a mounted volume would be asked.
  std::optional<privileged::MountDescription> mount;
  try {
    mount = privileged::Mounts::describe(privileged::Mounts::identityOf(checked.directory.get()).id);
  } catch (const std::system_error&) {
  }
  if (!mount) throw MountRefusal(EIO, fmt::format("Mount point {}: its mount cannot be told", path));
  struct statx top {};
  if (::statx(checked.directory.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &top) != 0 ||
      !(top.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    throw MountRefusal(EIO, fmt::format("Mount point {}: its mount cannot be told", path));
  if (top.stx_attributes & STATX_ATTR_MOUNT_ROOT)
    throw MountRefusal(EBUSY, fmt::format("Mount point {} is already mounted", path));
  // Its fstat would ask a FUSE volume; and a pseudo file system's directory
  // (a process's under /proc) is no place for a user's volume.
  if (!mount->type.mayHoldMountPoint()) throw MountRefusal(EXDEV, insideAnotherVolume(path));
  checked.parentMount = mount->identity.id;
  struct stat status {};
  if (::fstat(checked.directory.get(), &status) != 0)
    throw MountRefusal(errno, fmt::format("Mount point {}: {}", path, std::strerror(errno)));
  checked.device = status.st_dev;
  checked.inode = status.st_ino;
  // By identity: "/Volumes/x/.." is the same directory.
  struct stat shared {};
  support::UniqueFd volumesDirectory;
  try {
    volumesDirectory = privileged::PathWalk::openDirectory(volumes.string());
  } catch (const std::system_error&) {
  }
  if (volumesDirectory && ::fstat(volumesDirectory.get(), &shared) == 0 && shared.st_dev == status.st_dev &&
      shared.st_ino == status.st_ino)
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
    return {resource, 0, {}};
  }
  std::optional<privileged::LoopDevice> device;
  try {
    // Opened once, here: the module gets this descriptor, never the name again.
    device = privileged::LoopDevice::open(resource, O_RDONLY);
  } catch (const std::system_error& failure) {
    if (failure.code().value() == ENXIO)
      throw MountRefusal(ENXIO, fmt::format("Resource {} has no disk image attached", resource));
    throw MountRefusal(ENOTBLK, fmt::format("Resource {} is not a loop device", resource));
  }
  // Judged on the descriptor opened: the daemon gives each device to the user
  // it made it for, so a node that is not the caller's was made for someone else.
  if (!caller.isRoot() && device->owner() != caller.uid)
    throw MountRefusal(EACCES, fmt::format("Resource {} does not belong to user {}", resource, caller.uid));
  if (!caller.isRoot() && !(device->mode() & S_IRUSR))
    throw MountRefusal(EACCES, fmt::format("Resource {} is not readable by user {}", resource, caller.uid));
  return {resource, device->number(), device->release()};
}

} // namespace fskit
