#pragma once

#include "ZVChannel/fuse_wire.h"

#include "fskit/FSItemSetAttributesRequest.h"

namespace ZVFSModule {

// Writes each attribute the request marks valid into `record`, adds its FUSE
// valid bit and marks it consumed. Leaves fh, lock_owner and valid bit 0x40 to
// the caller, and every attribute FUSE cannot set unconsumed.
void toFUSE(fskit::FSItemSetAttributesRequest& request, fuse_setattr_in& record);

} // namespace ZVFSModule
