/*
 * Works out how many volumes can be served from the process's limit on open descriptors, by
 * setting a reserve aside and dividing the rest by a fixed cost per volume.
 */
#include "ZVDaemon/DescriptorBudget.h"

#include <limits>

namespace ZVDaemon {

std::size_t DescriptorBudget::volumesFor(rlim_t limit) {
  if (limit == RLIM_INFINITY) limit = std::numeric_limits<int>::max();
  // Checked before the subtraction, since rlim_t is unsigned and would wrap to a huge count.
  if (limit <= kReserved) return 0;
  return static_cast<std::size_t>((limit - kReserved) / (kPerVolume + kPerConnection));
}

std::size_t DescriptorBudget::volumes() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return volumesFor(1024);
  return volumesFor(limit.rlim_cur);
}

rlim_t DescriptorBudget::raiseLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

} // namespace ZVDaemon
