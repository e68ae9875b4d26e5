// The mount options the session itself depends on, consumed from the
// argument vector when a session is created.
#pragma once

#include <cstdint>
#include <string>

#include "orvelfs3/fuse_common.h"

namespace orvelfs3 {

struct MountOptions {
	bool allow_other = false;
	bool allow_root = false;
	bool quiet = false;
	uint32_t max_read = 0;
	std::string backend;
};

} // namespace orvelfs3
