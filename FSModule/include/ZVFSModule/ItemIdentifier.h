#pragma once

#include "fskit/FSItemID.h"

#include <cstdint>

namespace ZVFSModule {

// The FUSE marker for an inode number the file system does not know.
inline constexpr std::uint64_t unknownInode = 0xFFFFFFFFu;

// The item identifier of a FUSE node id or inode number: the number + 1. The
// unknown-inode marker and the number with all bits set (which has no
// successor) give FSKit's invalid identifier, 0.
constexpr fskit::FSItemID itemIdentifier(std::uint64_t node) noexcept {
  if (node == unknownInode || node == ~std::uint64_t{0}) return fskit::FSItemIDInvalid;
  return node + 1;
}

// The FUSE node id of an item identifier: identifier - 1. The invalid
// identifier has none: fails with fskit's POSIX EIO rather than wrapping.
std::uint64_t nodeID(fskit::FSItemID identifier);

} // namespace ZVFSModule
