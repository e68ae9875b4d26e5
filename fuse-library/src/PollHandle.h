// A poll handle: the peer's handle and the session to wake it on.
#pragma once

#include <cstdint>

#include "orvelfs3/fuse_lowlevel.h"

struct fuse_poll_handle {
	uint64_t kh = 0;
	fuse_lowlevel_session *se = nullptr;
};

namespace orvelfs3 {

// A handle the file system owns and frees with fuse_pollhandle_destroy;
// null when memory is short.
fuse_poll_handle *allocPollHandle(fuse_lowlevel_session *se, uint64_t kh);

} // namespace orvelfs3
