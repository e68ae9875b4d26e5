#include "EntryNames.h"

namespace fskit::kernel {

namespace {
// Expired entries are swept out every so many new ones, so the map holds about
// what one validity period names.
constexpr std::size_t sweepEvery = 1024;
} // namespace

void EntryNames::remember(std::uint64_t directory, std::string_view name, std::uint64_t node,
                          Clock::time_point until) {
  std::lock_guard guard(lock_);
  entries_.insert_or_assign(Key{directory, std::string(name)}, Entry{node, until});
  if (++sinceSweep_ < sweepEvery) return;
  sinceSweep_ = 0;
  auto now = Clock::now();
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.until <= now; });
}

std::optional<std::uint64_t> EntryNames::find(std::uint64_t directory, std::string_view name) const {
  std::lock_guard guard(lock_);
  auto found = entries_.find(Key{directory, std::string(name)});
  if (found == entries_.end() || found->second.until <= Clock::now()) return std::nullopt;
  return found->second.node;
}

void EntryNames::forget(std::uint64_t directory, std::string_view name) {
  std::lock_guard guard(lock_);
  entries_.erase(Key{directory, std::string(name)});
}

} // namespace fskit::kernel
