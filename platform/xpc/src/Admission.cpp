/*
 * Keeps the count of a listener's peers and picks out those that stay silent. admit adds an entry
 * under the peer's address and raises its user's count; leave and takeOverdue both undo that
 * through eraseLocked, so the two maps stay in step under one mutex.
 */
#include "Admission.h"

namespace xpc::detail {

// Holds with equality now: 16 * 8 = 128 and 512 / 4 = 128. A per-user limit of 17 would give 136
// and stop the build.
static_assert(Admission::kMaxConnectionsPerUser * 8 <= Admission::kMaxConnections / 4,
              "eight accounts must not come near the listener's bound");

Admission::Refusal Admission::admit(const ConnectionImpl* peer, uid_t uid, std::weak_ptr<ConnectionImpl> handle) {
  std::lock_guard lock(mutex_);
  // Checked before perUser_[uid] can insert, so a full listener leaves no zero count behind.
  if (admitted_.size() >= kMaxConnections) return Refusal::listenerFull;
  std::size_t& mine = perUser_[uid];
  if (uid != 0 && mine >= kMaxConnectionsPerUser) return Refusal::userFull;
  ++mine;
  admitted_.insert_or_assign(peer, Admitted{uid, Clock::now() + kFirstMessageDeadline, std::move(handle)});
  return Refusal::none;
}

void Admission::spoke(const ConnectionImpl* peer) {
  std::lock_guard lock(mutex_);
  auto found = admitted_.find(peer);
  if (found != admitted_.end()) found->second.deadline.reset();
}

void Admission::leave(const ConnectionImpl* peer) {
  std::lock_guard lock(mutex_);
  auto found = admitted_.find(peer);
  if (found != admitted_.end()) eraseLocked(found);
}

void Admission::eraseLocked(std::map<const ConnectionImpl*, Admitted>::iterator entry) {
  auto user = perUser_.find(entry->second.uid);
  if (user != perUser_.end() && --user->second == 0) perUser_.erase(user);
  admitted_.erase(entry);
}

std::vector<std::shared_ptr<ConnectionImpl>> Admission::takeOverdue() {
  std::vector<std::shared_ptr<ConnectionImpl>> overdue;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (auto entry = admitted_.begin(); entry != admitted_.end();) {
    auto next = std::next(entry);
    if (entry->second.deadline && *entry->second.deadline <= now) {
      // The strong reference moves into the result, so a peer last owned here dies after the mutex
      // is freed; its destructor may call leave, which locks it again.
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
  for (const auto& [peer, admitted] : admitted_) {
    if (admitted.deadline && (!earliest || *admitted.deadline < *earliest)) earliest = admitted.deadline;
  }
  return earliest;
}

} // namespace xpc::detail
