/*
 * Reads clocks as whole nanoseconds and suspends a task until an absolute deadline on one of them.
 */
#include "concurrency/Clock.h"

#include "concurrency/Cancellation.h"
#include "Reactor/ReactorLoop.h"

namespace concurrency::detail {

namespace {
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
} // namespace

std::int64_t clockNow(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

Task<void> sleepUntil(clockid_t clock, std::int64_t deadline) {
  checkCancellation();
  // A deadline equal to now has passed, so this ends without a trip through the reactor thread.
  if (clockNow(clock) >= deadline) co_return;
  co_await ReactorLoop::shared().sleep(clock, deadline);
}

} // namespace concurrency::detail
