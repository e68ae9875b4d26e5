#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>

namespace privileged {

// A mount as the kernel names it: its unique id, never given to another mount
// while the system runs, and the device it serves. Neither changes when a
// directory above it is renamed.
struct MountIdentity {
  std::uint64_t id = 0;
  dev_t device = 0;
  bool operator==(const MountIdentity&) const = default;
  auto operator<=>(const MountIdentity&) const = default;
};

} // namespace privileged
