#pragma once

#include "LogThrottle.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace xpc {
class ConnectionImpl;
}

namespace xpc::detail {

// The peers of one listener, from their connection to their end. Anyone may connect, so
// their number is bounded per user for the whole life of a connection, and a user's share
// is small beside the listener's: a handful of accounts cannot take every place. Root's
// peers (the system's own programs) are bounded by the listener's total alone. A peer that
// has not sent its first message yet has a deadline.
class Admission {
public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxConnections = 512;
  static constexpr std::size_t kMaxConnectionsPerUser = 16;
  static constexpr Clock::duration kFirstMessageDeadline = std::chrono::seconds(5);

  enum class Refusal { none, listenerFull, userFull };

  // Takes `peer` on, with a first-message deadline from now; otherwise says why not.
  Refusal admit(const ConnectionImpl* peer, uid_t uid, std::weak_ptr<ConnectionImpl> handle);
  // The peer sent its first message: it keeps its place, without a deadline.
  void spoke(const ConnectionImpl* peer);
  // The peer ended. Once per admitted peer; later calls do nothing.
  void leave(const ConnectionImpl* peer);
  // Removes and gives the peers whose deadline has passed.
  std::vector<std::shared_ptr<ConnectionImpl>> takeOverdue();
  // The earliest deadline still pending.
  std::optional<Clock::time_point> nextDeadline();


private:
  struct Admitted {
    uid_t uid;
    std::optional<Clock::time_point> deadline;
    std::weak_ptr<ConnectionImpl> handle;
  };
  void eraseLocked(std::map<const ConnectionImpl*, Admitted>::iterator entry);

  std::mutex mutex_;
  std::map<const ConnectionImpl*, Admitted> admitted_;
  std::map<uid_t, std::size_t> perUser_;
};

} // namespace xpc::detail
