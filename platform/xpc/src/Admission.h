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

// The peers of one listener that have not sent their first message yet. Anyone may connect,
// so their number is bounded (per listener and per user) and each gets a deadline; a peer
// leaves this list with its first message or its end.
class Admission {
public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxWaiting = 256;
  static constexpr std::size_t kMaxWaitingPerUser = 32;
  static constexpr Clock::duration kFirstMessageDeadline = std::chrono::seconds(5);

  // Takes `peer` on with a deadline from now; false when the listener or the peer's user
  // already has as many waiting as allowed.
  bool admit(const ConnectionImpl* peer, uid_t uid, std::weak_ptr<ConnectionImpl> handle);
  // The peer sent its first message, or ended. Once per admitted peer; later calls do nothing.
  void leave(const ConnectionImpl* peer);
  // Removes and gives the peers whose deadline has passed.
  std::vector<std::shared_ptr<ConnectionImpl>> takeOverdue();
  // The earliest deadline still pending.
  std::optional<Clock::time_point> nextDeadline();

  // For what the listener's peers log about timing out.
  LogThrottle peerLog;

private:
  struct Waiting {
    uid_t uid;
    Clock::time_point deadline;
    std::weak_ptr<ConnectionImpl> handle;
  };
  void eraseLocked(std::map<const ConnectionImpl*, Waiting>::iterator entry);

  std::mutex mutex_;
  std::map<const ConnectionImpl*, Waiting> waiting_;
  std::map<uid_t, std::size_t> perUser_;
};

} // namespace xpc::detail
