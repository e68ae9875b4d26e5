#include "concurrency/Clock.h"

#include "concurrency/Cancellation.h"
#include "Reactor/ReactorLoop.h"

#include <cerrno>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace concurrency::detail {

namespace {
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

class TimerDescriptor {
public:
  explicit TimerDescriptor(clockid_t clock) : fd_(timerfd_create(clock, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  ~TimerDescriptor() { ::close(fd_); }
  TimerDescriptor(const TimerDescriptor&) = delete;
  TimerDescriptor& operator=(const TimerDescriptor&) = delete;

  void armAt(std::int64_t deadline) {
    itimerspec spec{};
    spec.it_value.tv_sec = deadline / kNanosecondsPerSecond;
    spec.it_value.tv_nsec = deadline % kNanosecondsPerSecond;
    if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
  }
  int fd() const noexcept { return fd_; }

private:
  int fd_;
};
} // namespace

std::int64_t clockNow(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

Task<void> sleepUntil(clockid_t clock, std::int64_t deadline) {
  checkCancellation();
  if (clockNow(clock) >= deadline) co_return;
  TimerDescriptor timer(clock);
  timer.armAt(deadline);
  co_await ReactorLoop::shared().wait(timer.fd(), ReadyFor::read, true);
}

} // namespace concurrency::detail
