// The per-thread record fuse_get_context hands out.
#include <cstring>

#include "FsLayer.h"

namespace orvelfs3 {

fuse_call_context &callContext()
{
	// thread_local frees a thread's record when the thread ends, whichever
	// instance it served
	static thread_local fuse_call_context context{};
	return context;
}

} // namespace orvelfs3

extern "C" struct fuse_call_context *fuse_get_context(void)
{
	return &orvelfs3::callContext();
}
