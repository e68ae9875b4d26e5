#pragma once

#include "fskit/FSItemType.h"

#include <cstdint>

namespace ZVFSModule {

// The item type of POSIX file-type bits (a mode masked with 0xF000).
fskit::FSItemType itemTypeFromMode(std::uint32_t typeBits) noexcept;

// The item type of a FUSE directory entry's `type` (the file-type bits >> 12).
fskit::FSItemType itemTypeFromFUSE(std::uint32_t type) noexcept;

} // namespace ZVFSModule
