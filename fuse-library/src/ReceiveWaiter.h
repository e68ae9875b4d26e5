// A worker's own wait for the next request.
#pragma once

#include "support/UniqueFd.h"

struct fuse_lowlevel_session;

namespace orvelfs3 {

// Each worker of the multi-threaded loop waits on an epoll instance of its
// own that watches the request descriptor exclusively: the kernel wakes only
// the first waiting worker in the order they started, so a request wakes one
// worker, and with requests coming one at a time the worker that answered the
// last one takes the next itself instead of passing the descriptor to another
// thread for every request. The session's wake descriptor is watched by every
// worker, so an exit wakes them all.
//
// A woken worker is only told that a request may be there: bytes that woke
// several (a request written in pieces) are read by one of them, so the
// caller checks again under the read lock.
class ReceiveWaiter {
public:
	// Watches fd and wakeFd (-1 for none). Not usable when fd cannot be
	// watched this way (no descriptor, or one epoll refuses); the caller
	// then waits the shared way.
	ReceiveWaiter(int fd, int wakeFd);

	bool usable() const { return static_cast<bool>(epoll_); }

	// 1 when a request may be readable, 0 when the session exited, -EINTR
	// when a signal came first.
	int wait(fuse_lowlevel_session *se);

private:
	support::UniqueFd epoll_;
};

} // namespace orvelfs3
