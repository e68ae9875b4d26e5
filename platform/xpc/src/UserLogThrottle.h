#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace xpc::detail {

// Lets one log line of each user through per interval and counts the ones it holds back:
// a user who makes us refuse them over and over writes one line per interval, and the
// log that every user shares keeps its history.
class UserLogThrottle {
public:
  // Nothing: stay quiet. Otherwise log now; the value is how many of the user's lines
  // were held back since their last one. One line per `interval`.
  std::optional<std::uint64_t> admit(uid_t user, std::chrono::steady_clock::duration interval) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    auto found = users_.find(user);
    if (found != users_.end() && now - found->second.last < interval) {
      ++found->second.held;
      return std::nullopt;
    }
    if (found == users_.end()) {
      // Bounded: users quiet for a whole interval are forgotten first.
      if (users_.size() >= kUsersKept)
        std::erase_if(users_, [&](const auto& entry) { return now - entry.second.last >= interval; });
      found = users_.emplace(user, Entry{now, 0}).first;
      return 0;
    }
    found->second.last = now;
    return std::exchange(found->second.held, 0);
  }

private:
  static constexpr std::size_t kUsersKept = 4096;
  struct Entry {
    std::chrono::steady_clock::time_point last;
    std::uint64_t held = 0;
  };
  std::mutex mutex_;
  std::unordered_map<uid_t, Entry> users_;
};

} // namespace xpc::detail
