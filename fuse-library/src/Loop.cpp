// The single-threaded loop: receive and process on the calling thread.
#include <cerrno>

#include "Session.h"

extern "C" {

int fuse_session_loop(struct fuse_lowlevel_session *se)
{
	fuse_data_buf buf{};
	int res = 0;
	while (!fuse_session_exited(se)) {
		res = orvelfs3::sessionReceive(se, &buf, nullptr, true);
		if (res == -EINTR)
			continue;
		if (res <= 0)
			break;
		orvelfs3::sessionProcess(se, &buf, nullptr);
	}
	fuse_buf_free(&buf);
	const int error = se->error.load();
	fuse_session_reset(se);
	if (error != 0)
		return error;
	return res > 0 ? 0 : res;
}

} // extern "C"
