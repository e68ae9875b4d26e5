#pragma once

#include "ZVChannel/fuse_wire.h"

#include "fskit/FSItemAttributes.h"

#include <cstdint>

namespace ZVFSModule {

// Folds a FUSE attribute record into an attributes object: owner, permission
// bits, type, link count, flags, size, allocated size, device number, file
// number and parent, four times, and the two fixed flags; the rest keeps what
// it held. The file number is the file system's inode number, so one file
// shows one number in every answer and across mounts; an Item without one
// shows its node id. An Item's identity stays the node id + 1 it was looked
// up by (ItemAttributes), whatever the record says.
void apply(fskit::FSItemAttributes& attributes, const fuse_attr& record);

// Whether the file system reported an inode number (0 and the unknown marker are none).
bool isKnownInode(std::uint64_t ino) noexcept;

} // namespace ZVFSModule
