// A counted descriptor that a worker and the requests it received share, so
// a late reply still finds the descriptor open.
#pragma once

#include <mutex>

extern "C" {
#pragma GCC visibility push(default)

struct fuse_channel {
	std::mutex lock;
	int ctr = 1;
	int fd = -1;
	std::mutex write_lock; // keeps one reply's bytes together on fd
	std::mutex recv_lock;  // one reader of the descriptor at a time
};

struct fuse_channel *fuse_chan_get(struct fuse_channel *ch);
void fuse_chan_put(struct fuse_channel *ch);
#pragma GCC visibility pop
}
