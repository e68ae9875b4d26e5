#include "privileged/LoopLifetime.h"

#include <linux/loop.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <system_error>

namespace privileged {

namespace {

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

} // namespace

void LoopLifetime::endWithLastHolder(const LoopDevice& device) {
  loop_info64 status{};
  if (::ioctl(device.fd(), LOOP_GET_STATUS64, &status) != 0) fail(errno, "loop status");
  if (status.lo_flags & LO_FLAGS_AUTOCLEAR) return;
  status.lo_flags |= LO_FLAGS_AUTOCLEAR;
  if (::ioctl(device.fd(), LOOP_SET_STATUS64, &status) != 0) fail(errno, "loop status");
}

void LoopLifetime::detach(const LoopDevice& device) {
  // With other holders the kernel only marks it, and detaches it when the last one closes.
  if (::ioctl(device.fd(), LOOP_CLR_FD, 0) != 0) fail(errno, "detach");
}

} // namespace privileged
