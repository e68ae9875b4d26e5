// Request handlers by opcode; each is registered in the opcode table.
#pragma once

#include "OpcodeTable.h"

namespace orvelfs3 {

void doInit(fuse_request *req, uint64_t nodeid, const RequestBody &body);
void doInterrupt(fuse_request *req, uint64_t nodeid, const RequestBody &body);
void doNotifyReply(fuse_request *req, uint64_t nodeid, const RequestBody &body);

} // namespace orvelfs3
