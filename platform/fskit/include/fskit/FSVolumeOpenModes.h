#pragma once

#include <cstdint>

namespace fskit {

// The modes an item is opened with or kept open in; a bit set.
using FSVolumeOpenModes = std::uint32_t;

namespace FSVolumeOpenMode {
inline constexpr FSVolumeOpenModes read = 1u << 0;
inline constexpr FSVolumeOpenModes write = 1u << 1;
} // namespace FSVolumeOpenMode

} // namespace fskit
