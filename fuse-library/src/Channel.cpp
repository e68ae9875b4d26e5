/*
 * Counts the holders of a channel under its lock; the last fuse_chan_put closes the descriptor and
 * deletes the channel.
 */
#include "Channel.h"

#include <memory>
#include <unistd.h>

#include "FatalError.h"

extern "C" {

struct fuse_channel *fuse_chan_get(struct fuse_channel *ch)
{
	std::lock_guard guard(ch->lock);
	if (ch->ctr <= 0)
		orvelfs3::fatalError("fuse_chan_get on a released channel");
	ch->ctr++;
	return ch;
}

void fuse_chan_put(struct fuse_channel *ch)
{
	if (!ch)
		return;
	{
		std::lock_guard guard(ch->lock);
		if (--ch->ctr > 0)
			return;
	}
	// The guard's block has ended, so the mutex is unlocked before it is destroyed with the
	// channel.
	std::unique_ptr<fuse_channel> owned(ch);
	if (owned->fd != -1)
		close(owned->fd);
}
}
