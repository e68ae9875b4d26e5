// Sending the bytes of a buffer vector behind count leading regions.
#pragma once

#include <cstdint>
#include <sys/uio.h>

#include "orvelfs3/fuse_lowlevel.h"

struct fuse_channel;

namespace orvelfs3 {

// iov must have room for count + 1 regions. Returns 0 or a negative errno
// from the write, or a positive errno when the bytes could not be gathered.
int sendData(fuse_lowlevel_session *se, fuse_channel *ch, uint64_t unique, int error, struct iovec *iov,
	     int count, fuse_data_bufvec *bufv);

} // namespace orvelfs3
