#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace fskit::kernel {

// Nodes known, for a while, to carry no file capability. The kernel asks for
// "security.capability" before every write to a file, to drop it if there; a
// node whose answer was "none" (or that this host just created) is answered so
// again without a round trip for as long as the kernel trusts the node's mode,
// whose set-user-ID bit it drops on a write by the same cached knowledge. Any
// change of the node's extended attributes through the host ends it at once.
class CapabilityAbsence {
public:
  using Clock = std::chrono::steady_clock;

  void note(std::uint64_t node, Clock::time_point until);
  bool holds(std::uint64_t node) const;
  void drop(std::uint64_t node);

private:
  mutable std::mutex lock_;
  std::unordered_map<std::uint64_t, Clock::time_point> nodes_;
  std::size_t sinceSweep_ = 0;
};

} // namespace fskit::kernel
