#pragma once

#include "ZVChannel/DiscontiguousData.h"
#include "ZVChannel/Request.h"

#include "fskit/FSFileName.h"

namespace ZVFSModule {

// One zero byte, the terminator after every name the module sends; made once.
const ZVChannel::DiscontiguousData::RegionRef& nullByte();

// A name as a request part: the name's bytes exactly as FSKit holds them
// (shared, not copied), then nullByte().
ZVChannel::Request::Part namePart(const fskit::FSFileNameRef& name);

} // namespace ZVFSModule
