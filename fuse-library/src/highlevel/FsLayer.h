// One file-system layer: the file system's path operations, or a stacked
// module's, with the user data they get.
#pragma once

#include <cstdint>

#include "orvelfs3/fuse.h"

struct fuse_fs {
	fuse_path_operations op;
	uint8_t darwin;   // the slots take the Darwin records
	void *user_data;  // replaced by what init returns
	int32_t debug;
	uint8_t initialized;    // init ran; a file system's destroy runs only then
	uint8_t builtin_module; // its destroy only passes on and releases its record
};

namespace orvelfs3 {

// The calling thread's context record; made on first use, freed when the
// thread ends.
fuse_call_context &callContext();

} // namespace orvelfs3
