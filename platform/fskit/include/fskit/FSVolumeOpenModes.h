#pragma once

#include <cstdint>

namespace fskit {

// The modes an item is opened with or kept open in; a bit set.
using FSVolumeOpenModes = std::uint32_t;

namespace FSVolumeOpenMode {
inline constexpr FSVolumeOpenModes read = 1u << 0;
inline constexpr FSVolumeOpenModes write = 1u << 1;
// Given by a host whose kernel opened the file with O_APPEND: the writes of
// such an open land at the end of the file (see FSVolumeReadWriteOperations).
inline constexpr FSVolumeOpenModes append = 1u << 2;
} // namespace FSVolumeOpenMode

} // namespace fskit
