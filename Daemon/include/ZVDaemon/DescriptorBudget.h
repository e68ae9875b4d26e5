#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace ZVDaemon {

// How many volumes the daemon's descriptors carry. A volume on its way holds up to
// kPerVolume of them (its device, the pidfds of the requests that set it up, its mount
// point's directory) and is served over connections that hold more; what the daemon holds
// for itself comes first. Past the bound a volume is refused as one too many, not left to
// fail wherever a descriptor runs out.
class DescriptorBudget {
public:
  static constexpr rlim_t kReserved = 64;
  static constexpr rlim_t kPerVolume = 4;
  static constexpr rlim_t kPerConnection = 4;

  // The volumes `limit` descriptors carry.
  static std::size_t volumesFor(rlim_t limit);
  // The volumes this process's descriptor limit carries now.
  static std::size_t volumes();
  // Raises this process's soft descriptor limit to its hard one; returns the soft limit
  // in force afterwards.
  static rlim_t raiseLimit();
};

} // namespace ZVDaemon
