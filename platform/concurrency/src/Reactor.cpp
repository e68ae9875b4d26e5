/*
 * Suspends a task on the reactor until a descriptor is readable or writable, or a process has
 * ended. The two descriptor waits end early when the task is cancelled; the process wait does not.
 */
#include "concurrency/Reactor.h"

#include "Reactor/ReactorLoop.h"

#include <cerrno>
#include <sys/wait.h>
#include <system_error>

namespace concurrency {

namespace {
// P_PIDFD of the kernel; glibc 2.36 does not list it in idtype_t yet.
constexpr idtype_t kIdTypePidfd = static_cast<idtype_t>(3);
} // namespace

Task<void> waitReadable(int fd) {
  co_await detail::ReactorLoop::shared().wait(fd, detail::ReadyFor::read, true);
}

Task<void> waitWritable(int fd) {
  co_await detail::ReactorLoop::shared().wait(fd, detail::ReadyFor::write, true);
}

Task<ProcessExit> waitForProcessExit(int pidfd) {
  co_await detail::ReactorLoop::shared().wait(pidfd, detail::ReadyFor::read, false);
  siginfo_t info{};
  int result;
  do {
    // WEXITED without WNOWAIT also reaps the child, so its status can be collected just once.
    result = waitid(kIdTypePidfd, static_cast<id_t>(pidfd), &info, WEXITED);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw std::system_error(errno, std::generic_category(), "waitid");
  ProcessExit exit;
  exit.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  // The signal number when signaled, otherwise the exit code.
  exit.status = info.si_status;
  co_return exit;
}

} // namespace concurrency
