#pragma once

#include "ZVChannel/fuse_wire.h"

#include "fskit/FSItemAttributes.h"

namespace ZVFSModule {

// Folds a FUSE attribute record into an attributes object: owner, permission
// bits, type, link count, flags, size, identifier and parent, four times, and
// the two fixed flags; the rest keeps what it held. The attributes of an Item
// keep the item's identifier (ItemAttributes).
void apply(fskit::FSItemAttributes& attributes, const fuse_attr& record);

} // namespace ZVFSModule
