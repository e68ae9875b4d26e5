#pragma once

#include "concurrency/Task.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace concurrency {

namespace detail {
std::int64_t clockNow(clockid_t clock) noexcept;
// Suspends the current task until `clock` reads `deadlineNanoseconds`.
// Throws CancellationError if the task is or becomes cancelled first.
Task<void> sleepUntil(clockid_t clock, std::int64_t deadlineNanoseconds);
} // namespace detail

// A clock over one kernel clock, in nanoseconds, usable with std::chrono.
// sleep() suspends the calling task (no thread is blocked) until the instant;
// `tolerance` allows the wake-up to be that much late (it is never early).
// A cancelled task's sleep ends at once with CancellationError, also when it
// was cancelled before the call.
template <clockid_t Id> struct KernelClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<KernelClock>;
  static constexpr bool is_steady = true;
  static constexpr clockid_t id = Id;

  static time_point now() noexcept { return time_point(duration(detail::clockNow(Id))); }

  static Task<void> sleep(time_point until, std::optional<duration> tolerance = std::nullopt) {
    (void)tolerance;
    return detail::sleepUntil(Id, until.time_since_epoch().count());
  }
  static Task<void> sleep(duration length, std::optional<duration> tolerance = std::nullopt) {
    return sleep(now() + length, tolerance);
  }
};

// Time since boot without the time spent suspended (the uptime of dispatch deadlines).
using UptimeClock = KernelClock<CLOCK_MONOTONIC>;
// Time since boot including the time spent suspended.
using ContinuousClock = KernelClock<CLOCK_BOOTTIME>;

// Sleeps the current task for `nanoseconds` on the uptime clock.
inline Task<void> sleepFor(std::chrono::nanoseconds length) { return UptimeClock::sleep(length); }

} // namespace concurrency
