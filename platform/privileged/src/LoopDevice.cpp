/*
 * Opens a loop device by path and records what it is at that moment. The name is checked first,
 * then the type and major number of what was really opened, and last its binding, so a name alone
 * is not enough. The returned object keeps the descriptor together with the node's number, owner
 * and mode and the identity of the backing file.
 */
#include "privileged/LoopDevice.h"

#include "privileged/PathWalk.h"

#include "support/LoopDeviceName.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <system_error>

namespace privileged {

namespace {

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

} // namespace

LoopDevice LoopDevice::open(std::string_view path, int flags) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || !support::isLoopDeviceName(path.substr(slash + 1)))
    fail(ENOTBLK, "not a loop device's name");
  LoopDevice device;
  // Opening a block device reads nothing from it; what it serves is looked at by the module.
  device.fd_ = PathWalk::open(path, (flags & O_ACCMODE) | O_NOCTTY | O_NONBLOCK);
  // Asked of the descriptor, not the path, so the answer is about the very node that was opened.
  struct stat status {};
  if (::fstat(device.fd_.get(), &status) != 0) fail(errno, "fstat");
  if (!S_ISBLK(status.st_mode) || major(status.st_rdev) != LOOP_MAJOR) fail(ENOTBLK, "not a loop device");
  loop_info64 bound{};
  // A loop device without a backing file ends here with ENXIO.
  if (::ioctl(device.fd_.get(), LOOP_GET_STATUS64, &bound) != 0) fail(errno == ENXIO ? ENXIO : errno, "loop status");
  // Blocking again: the module reads and writes it as a disk.
  int fileFlags = ::fcntl(device.fd_.get(), F_GETFL);
  // F_SETFL replaces the whole set of flags, so the present ones are read first and passed back
  // without O_NONBLOCK.
  if (fileFlags < 0 || ::fcntl(device.fd_.get(), F_SETFL, fileFlags & ~O_NONBLOCK) != 0) fail(errno, "fcntl");
  device.path_ = std::string(path);
  device.number_ = status.st_rdev;
  device.owner_ = status.st_uid;
  device.mode_ = status.st_mode;
  device.backingDevice_ = static_cast<dev_t>(bound.lo_device);
  device.backingInode_ = static_cast<ino_t>(bound.lo_inode);
  return device;
}

} // namespace privileged
