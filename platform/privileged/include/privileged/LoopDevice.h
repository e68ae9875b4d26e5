#pragma once

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace privileged {

// One loop device, opened once and judged on that descriptor alone, then
// handed on as the descriptor: a name looked up again later could name
// another device by then. While the descriptor is open the kernel does not
// bind the number to another file.
class LoopDevice {
public:
  // Opens `path` ("/dev/loopN", walked like PathWalk does) with `flags`
  // (O_RDONLY or O_RDWR). Throws std::system_error: ENOTBLK for anything but
  // a loop block device, ENXIO for one with no file bound to it, or what the
  // walk and the open answered.
  static LoopDevice open(std::string_view path, int flags);

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }
  dev_t number() const noexcept { return number_; }
  uid_t owner() const noexcept { return owner_; }
  mode_t mode() const noexcept { return mode_; }
  // The file bound to it, as the kernel records it.
  dev_t backingDevice() const noexcept { return backingDevice_; }
  ino_t backingInode() const noexcept { return backingInode_; }

  support::UniqueFd release() noexcept { return std::move(fd_); }

private:
  LoopDevice() = default;

  support::UniqueFd fd_;
  std::string path_;
  dev_t number_ = 0;
  uid_t owner_ = 0;
  mode_t mode_ = 0;
  dev_t backingDevice_ = 0;
  ino_t backingInode_ = 0;
};

} // namespace privileged
