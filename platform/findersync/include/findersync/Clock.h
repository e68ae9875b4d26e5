#pragma once

#include <chrono>
#include <mutex>

namespace findersync {

// The time base of the main queue's timers.
class Clock {
public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// Monotonic wall time; what a running host uses.
class SteadyClock final : public Clock {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Time that moves only when told to, so timers can be stepped without sleeping.
class ManualClock final : public Clock {
public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Never moves backwards: an earlier instant is ignored.
  void advanceTo(TimePoint instant) {
    std::lock_guard lock(mutex_);
    if (instant > now_) now_ = instant;
  }

private:
  mutable std::mutex mutex_;
  TimePoint now_{};
};

} // namespace findersync
