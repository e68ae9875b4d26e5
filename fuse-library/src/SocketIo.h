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

// What socketSendFileData returns when it did not send: the caller copies.
constexpr int kNotSpliced = -1000000;

// A reply whose data is one descriptor buffer, sent on the socket custom I/O
// with the file's pages passed by reference (splice) instead of copied into
// a buffer and again into the socket. 0 when sent; kNotSpliced when nothing
// was sent and the caller should copy (another I/O, a file that does not
// splice, a pipe too small); a positive errno when nothing was sent and the
// request is still to be answered; a negative errno when sending failed.
int socketSendFileData(fuse_lowlevel_session *se, std::mutex &writeLock, int fd, fuse_out_header out,
		       const fuse_data_buf &source, size_t size);

} // namespace orvelfs3
