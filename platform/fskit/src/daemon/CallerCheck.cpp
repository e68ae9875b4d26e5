#include "CallerCheck.h"

#include "MountRefusal.h"

#include "diskarbitration/Disk.h"

#include "support/LoopDeviceName.h"
#include "support/UniqueFd.h"

#include "fskit/URL.h"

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

bool isLoopDevicePath(std::string_view resource) {
  constexpr std::string_view devices = "/dev/";
  return resource.starts_with(devices) && support::isLoopDeviceName(resource.substr(devices.size()));
}

// The permission bits that apply to the caller, as the kernel would pick them
// (the caller's supplementary groups are not known here, so they grant nothing).
bool mayRead(const struct stat& status, const Caller& caller) {
  if (caller.isRoot()) return true;
  if (status.st_uid == caller.uid) return (status.st_mode & S_IRUSR) != 0;
  if (status.st_gid == caller.gid) return (status.st_mode & S_IRGRP) != 0;
  return (status.st_mode & S_IROTH) != 0;
}

} // namespace

support::UniqueFd CallerCheck::openWithoutLinks(const std::string& path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return support::UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

std::string CallerCheck::mountPoint(const std::string& path, const Caller& caller) {
  if (!path.starts_with('/')) throw MountRefusal(EINVAL, fmt::format("Mount point {} is not an absolute path", path));
  support::UniqueFd directory = openWithoutLinks(path, O_PATH);
  if (!directory) {
    int error = errno;
    if (error == ELOOP)
      throw MountRefusal(ELOOP, fmt::format("Mount point {} is reached through a symbolic link", path));
    throw MountRefusal(error, fmt::format("Mount point {}: {}", path, std::strerror(error)));
  }
  std::string canonical = pathOf(directory.get());
  // Before looking at the directory itself: a mounted volume would be asked.
  if (diskarbitration::isMountPoint(canonical, "/proc/self/mountinfo"))
    throw MountRefusal(EBUSY, fmt::format("Mount point {} is already mounted", canonical));
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0)
    throw MountRefusal(errno, fmt::format("Mount point {}: {}", path, std::strerror(errno)));
  if (!S_ISDIR(status.st_mode)) throw MountRefusal(ENOTDIR, fmt::format("Mount point {} is not a directory", path));
  if (!caller.isRoot() && status.st_uid != caller.uid)
    throw MountRefusal(EPERM, fmt::format("Mount point {} is not owned by user {}", path, caller.uid));
  return canonical;
}

void CallerCheck::resource(const std::string& resource, const Caller& caller) {
  if (!resource.starts_with('/')) {
    if (!URL::parse(resource)) throw MountRefusal(EINVAL, fmt::format("Resource {} is not a device or URL", resource));
    if (!caller.isRoot()) throw MountRefusal(EPERM, fmt::format("Only root may mount the URL {}", resource));
    return;
  }
  struct stat status {};
  if (!isLoopDevicePath(resource) || ::lstat(resource.c_str(), &status) != 0 || !S_ISBLK(status.st_mode) ||
      major(status.st_rdev) != LOOP_MAJOR)
    throw MountRefusal(ENOTBLK, fmt::format("Resource {} is not a loop device", resource));
  if (!mayRead(status, caller))
    throw MountRefusal(EACCES, fmt::format("Resource {} is not readable by user {}", resource, caller.uid));
}

} // namespace fskit
