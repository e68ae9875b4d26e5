/* A file system built with the Darwin extensions. */
#define FUSE_DARWIN_ENABLE_EXTENSIONS 1
#include "orvelfs3/fuse_lowlevel.h"

int darwin_reply_attr(fuse_req_t req);

int darwin_reply_attr(fuse_req_t req)
{
	struct fuse_darwin_attr_record attr = {0};
	return fuse_reply_attr(req, &attr, 1.0);
}
