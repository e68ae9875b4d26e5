#pragma once

#include <cstdint>

namespace fskit {

// Options of a deactivation; a bit set.
using FSDeactivateOptions = std::uint64_t;
inline constexpr FSDeactivateOptions FSDeactivateOptionForce = 1u << 0;

} // namespace fskit
