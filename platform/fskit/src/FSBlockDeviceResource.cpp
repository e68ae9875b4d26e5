/*
 * Wraps a block device as a resource: its kernel name, block sizes and block count are asked once,
 * when the descriptor is taken over, and reads then go straight to that descriptor. Opening by
 * path ends in adopt, so both ways in pass the same checks. A failing system call surfaces as a
 * POSIX error.
 */
#include "fskit/FSBlockDeviceResource.h"

#include "fskit/Error.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace fskit {

namespace {

// The kernel's name of the device ("loop5"), whatever path led to it.
std::string kernelName(const struct stat& status, const std::string& path) {
  // Major 7, minor 5 gives /sys/dev/block/7:5, a link whose last component is the device's name.
  std::string link = "/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                     std::to_string(minor(status.st_rdev));
  char target[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  // If the link cannot be read, the last component of the caller's path serves as the name.
  std::string resolved = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : path;
  auto slash = resolved.find_last_of('/');
  return slash == std::string::npos ? resolved : resolved.substr(slash + 1);
}

} // namespace

// Leaves fd_ empty: such a resource describes a device, and read on it throws ENXIO.
FSBlockDeviceResource::FSBlockDeviceResource(std::string bsdName, std::uint64_t blockSize, std::uint64_t blockCount,
                                             std::uint64_t physicalBlockSize)
    : bsdName_(std::move(bsdName)), blockSize_(blockSize), blockCount_(blockCount),
      physicalBlockSize_(physicalBlockSize) {}

FSBlockDeviceResource::FSBlockDeviceResource(support::UniqueFd fd, std::string bsdName, std::uint64_t blockSize,
                                             std::uint64_t blockCount, std::uint64_t physicalBlockSize)
    : fd_(std::move(fd)), bsdName_(std::move(bsdName)), blockSize_(blockSize), blockCount_(blockCount),
      physicalBlockSize_(physicalBlockSize) {}

std::shared_ptr<FSBlockDeviceResource> FSBlockDeviceResource::open(const std::string& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw fs_errorForPOSIXError(errno);
  return adopt(std::move(fd), path);
}

// Takes ownership of fd, which is closed if a check throws. The path is used only as a fallback
// for the name.
std::shared_ptr<FSBlockDeviceResource> FSBlockDeviceResource::adopt(support::UniqueFd fd, const std::string& path) {
  if (!fd) throw fs_errorForPOSIXError(EBADF);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw fs_errorForPOSIXError(errno);
  if (!S_ISBLK(status.st_mode)) throw fs_errorForPOSIXError(ENOTBLK);
  int logical = 0;
  unsigned int physical = 0;
  std::uint64_t bytes = 0;
  if (::ioctl(fd.get(), BLKSSZGET, &logical) != 0) throw fs_errorForPOSIXError(errno);
  if (::ioctl(fd.get(), BLKPBSZGET, &physical) != 0) throw fs_errorForPOSIXError(errno);
  if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) throw fs_errorForPOSIXError(errno);
  auto blockSize = static_cast<std::uint64_t>(logical > 0 ? logical : 512);
  // The division drops a partial last block: 1,000,000 bytes in blocks of 512 count as 1953.
  std::shared_ptr<FSBlockDeviceResource> resource(new FSBlockDeviceResource(
      std::move(fd), kernelName(status, path), blockSize, bytes / blockSize, physical));
  return resource;
}

// May return fewer bytes than asked, and 0 at the end of the device; a caller needing the full
// length must loop. Only an interrupted pread is repeated.
std::size_t FSBlockDeviceResource::read(void* into, std::int64_t offset, std::size_t length) {
  if (!fd_) throw fs_errorForPOSIXError(ENXIO);
  if (offset < 0) throw fs_errorForPOSIXError(EINVAL);
  for (;;) {
    ssize_t count = ::pread(fd_.get(), into, length, offset);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) throw fs_errorForPOSIXError(errno);
  }
}

} // namespace fskit
