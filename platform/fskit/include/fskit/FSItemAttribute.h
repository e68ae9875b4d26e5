#pragma once

#include <cstdint>

namespace fskit {

// One bit per item attribute, for validity, wanted and consumed masks.
using FSItemAttributeMask = std::uint64_t;

namespace FSItemAttribute {
inline constexpr FSItemAttributeMask type = 1u << 0;
inline constexpr FSItemAttributeMask mode = 1u << 1;
inline constexpr FSItemAttributeMask linkCount = 1u << 2;
inline constexpr FSItemAttributeMask uid = 1u << 3;
inline constexpr FSItemAttributeMask gid = 1u << 4;
inline constexpr FSItemAttributeMask flags = 1u << 5;
inline constexpr FSItemAttributeMask size = 1u << 6;
inline constexpr FSItemAttributeMask allocSize = 1u << 7;
inline constexpr FSItemAttributeMask fileID = 1u << 8;
inline constexpr FSItemAttributeMask parentID = 1u << 9;
inline constexpr FSItemAttributeMask accessTime = 1u << 10;
inline constexpr FSItemAttributeMask modifyTime = 1u << 11;
inline constexpr FSItemAttributeMask changeTime = 1u << 12;
inline constexpr FSItemAttributeMask birthTime = 1u << 13;
inline constexpr FSItemAttributeMask backupTime = 1u << 14;
inline constexpr FSItemAttributeMask addedTime = 1u << 15;
inline constexpr FSItemAttributeMask supportsLimitedXAttrs = 1u << 16;
inline constexpr FSItemAttributeMask inhibitKernelOffloadedIO = 1u << 17;
// The device a character or block device item stands for (Linux dev_t).
inline constexpr FSItemAttributeMask deviceNumber = 1u << 18;
} // namespace FSItemAttribute

} // namespace fskit
