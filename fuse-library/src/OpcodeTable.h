// Dispatch table by opcode: a handler and the name the debug output uses.
#pragma once

#include <cstdint>

#include "RequestBody.h"
#include "orvelfs3/fuse_lowlevel.h"

namespace orvelfs3 {

// A handler answers the request (or finishes it) exactly once. A body that
// does not hold what the opcode needs is answered EIO.
using RequestHandler = void (*)(fuse_request *req, uint64_t nodeid, const RequestBody &body);

struct OpcodeRow {
	RequestHandler handler;
	const char *name;
};

inline constexpr uint32_t kMaxOpcode = 4096;

// The row of opcode, or null for an opcode above 4096 or an empty row.
const OpcodeRow *opcodeRow(uint32_t opcode);

const char *opcodeName(uint32_t opcode);

} // namespace orvelfs3
