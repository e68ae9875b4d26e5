#pragma once

#include "concurrency/Clock.h"

namespace ZVFoundation {

// A deadline on the monotonic uptime clock, in nanoseconds.
using DispatchTime = concurrency::UptimeClock::time_point;

} // namespace ZVFoundation
