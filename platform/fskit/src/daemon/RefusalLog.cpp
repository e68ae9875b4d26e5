#include "RefusalLog.h"

#include <utility>

namespace fskit {

std::optional<std::uint64_t> RefusalLog::admit(uid_t user) {
  std::lock_guard guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  auto found = users_.find(user);
  if (found != users_.end() && now - found->second.last < interval_) {
    ++found->second.held;
    return std::nullopt;
  }
  if (found == users_.end()) {
    if (users_.size() >= kUsersKept)
      std::erase_if(users_, [&](const auto& entry) { return now - entry.second.last >= interval_; });
    found = users_.emplace(user, Entry{}).first;
  }
  found->second.last = now;
  return std::exchange(found->second.held, 0);
}

} // namespace fskit
