#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace xpc::detail {

// Lets one log line through per interval and counts the ones it holds back, so that a peer
// who can make us fail over and over cannot make us write without end.
class LogThrottle {
public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  // Nothing: stay quiet. Otherwise log now; the value is how many were held back since.
  std::optional<std::uint64_t> admit() {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_, 0);
  }

private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_ = 0;
};

} // namespace xpc::detail
