#include "DeviceChannel.h"

#include <cerrno>
#include <mutex>

namespace fskit::kernel {

bool DeviceChannel::write(const iovec* parts, int count) {
  std::shared_lock guard(lock_);
  if (!fd_) return false;
  for (;;) {
    // The kernel takes a message whole or not at all.
    ssize_t written = ::writev(fd_.get(), parts, count);
    if (written >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void DeviceChannel::close() {
  std::unique_lock guard(lock_);
  fd_.reset();
}

} // namespace fskit::kernel
