#include "Admission.h"

namespace xpc::detail {

bool Admission::admit(const ConnectionImpl* peer, uid_t uid, std::weak_ptr<ConnectionImpl> handle) {
  std::lock_guard lock(mutex_);
  std::size_t& mine = perUser_[uid];
  if (waiting_.size() >= kMaxWaiting || mine >= kMaxWaitingPerUser) {
    if (mine == 0) perUser_.erase(uid);
    return false;
  }
  ++mine;
  waiting_.insert_or_assign(peer, Waiting{uid, Clock::now() + kFirstMessageDeadline, std::move(handle)});
  return true;
}

void Admission::leave(const ConnectionImpl* peer) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(peer);
  if (found != waiting_.end()) eraseLocked(found);
}

void Admission::eraseLocked(std::map<const ConnectionImpl*, Waiting>::iterator entry) {
  auto user = perUser_.find(entry->second.uid);
  if (user != perUser_.end() && --user->second == 0) perUser_.erase(user);
  waiting_.erase(entry);
}

std::vector<std::shared_ptr<ConnectionImpl>> Admission::takeOverdue() {
  std::vector<std::shared_ptr<ConnectionImpl>> overdue;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (auto entry = waiting_.begin(); entry != waiting_.end();) {
    auto next = std::next(entry);
    if (entry->second.deadline <= now) {
      if (auto peer = entry->second.handle.lock()) overdue.push_back(std::move(peer));
      eraseLocked(entry);
    }
    entry = next;
  }
  return overdue;
}

std::optional<Admission::Clock::time_point> Admission::nextDeadline() {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> earliest;
  for (const auto& [peer, waiting] : waiting_) {
    if (!earliest || waiting.deadline < *earliest) earliest = waiting.deadline;
  }
  return earliest;
}

} // namespace xpc::detail
