/*
 * Caches directory entries by name, each good until a deadline of its own. keep stores an entry,
 * take consumes it and find only looks. Entries that are replaced, expired or dropped are handed
 * back to the caller instead of vanishing silently. All access goes through one lock.
 */
#include "ZVFSModule/ListedEntries.h"

namespace ZVFSModule {

std::optional<fuse_entry_out> ListedEntries::keep(std::string name, const Entry& entry) {
  std::lock_guard guard(lock_);
  auto [at, inserted] = entries_.try_emplace(std::move(name), entry);
  if (inserted) return std::nullopt;
  fuse_entry_out replaced = at->second.entry;
  at->second = entry;
  return replaced;
}

// Removes the entry in either case. An expired one goes to stale, which is how a caller can tell
// it from a name that was never kept.
std::optional<ListedEntries::Entry> ListedEntries::take(const std::string& name, std::vector<fuse_entry_out>& stale) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  Entry kept = found->second;
  entries_.erase(found);
  if (Clock::now() < kept.until) return kept;
  stale.push_back(kept.entry);
  return std::nullopt;
}

std::optional<ListedEntries::Entry> ListedEntries::find(const std::string& name) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(name);
  auto now = Clock::now();
  // The attributes have a deadline of their own, and both must still hold. An entry past either
  // one stays in the table for take, drop or expire.
  if (found == entries_.end() || now >= found->second.until || now >= found->second.attributesUntil)
    return std::nullopt;
  return found->second;
}

std::optional<fuse_entry_out> ListedEntries::drop(const std::string& name) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  fuse_entry_out entry = found->second.entry;
  entries_.erase(found);
  return entry;
}

std::vector<fuse_entry_out> ListedEntries::expire(bool all) {
  std::vector<fuse_entry_out> expired;
  std::lock_guard guard(lock_);
  auto now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (all || now >= it->second.until) {
      expired.push_back(it->second.entry);
      // erase returns the next position, so the iterator advances only in the other branch.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

} // namespace ZVFSModule
