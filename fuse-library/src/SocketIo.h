// The custom I/O of a stream socket channel (the FSKit backend).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "MountOptions.h"
#include "ZVChannel/fuse_wire.h"
#include "orvelfs3/fuse_lowlevel.h"

namespace orvelfs3 {

// For the "fskit" backend: the socket custom I/O and its context (owned by
// the caller from then on); for any other backend both stay empty. 0 or -1.
int fuse_darwin_custom_io(const fuse_mount_options &opts, std::unique_ptr<fuse_custom_io_ops> &io,
			  fuse_custom_io_ctx *&ctx);

} // namespace orvelfs3
