#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace fskit {

// Lets one refusal of each user into the log per interval and counts the ones
// it holds back: a user who asks over and over for what they may not have
// cannot fill the log that every user's mounts share.
class RefusalLog {
public:
  explicit RefusalLog(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Nothing: stay quiet. Otherwise log now; the value is how many of the
  // user's refusals were held back since their last line.
  std::optional<std::uint64_t> admit(uid_t user);

private:
  // Users kept before those quiet for a whole interval are forgotten.
  static constexpr std::size_t kUsersKept = 256;

  struct Entry {
    std::chrono::steady_clock::time_point last;
    std::uint64_t held = 0;
  };

  const std::chrono::steady_clock::duration interval_;
  std::mutex lock_;
  std::unordered_map<uid_t, Entry> users_;
};

} // namespace fskit
