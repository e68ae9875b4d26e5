#include "CapabilityAbsence.h"

#include <iterator>

namespace fskit::kernel {

namespace {
// Expired nodes are swept out every so many notes.
constexpr std::size_t sweepEvery = 1024;
} // namespace

void CapabilityAbsence::note(std::uint64_t node, Clock::time_point until) {
  std::lock_guard guard(lock_);
  nodes_.insert_or_assign(node, until);
  if (++sinceSweep_ < sweepEvery) return;
  sinceSweep_ = 0;
  auto now = Clock::now();
  std::erase_if(nodes_, [now](const auto& entry) { return entry.second <= now; });
}

bool CapabilityAbsence::holds(std::uint64_t node) const {
  std::lock_guard guard(lock_);
  auto found = nodes_.find(node);
  return found != nodes_.end() && Clock::now() < found->second;
}

void CapabilityAbsence::drop(std::uint64_t node) {
  std::lock_guard guard(lock_);
  nodes_.erase(node);
}

} // namespace fskit::kernel
