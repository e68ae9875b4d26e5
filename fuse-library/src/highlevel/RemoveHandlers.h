// The high-level node operations that remove or move names.
#pragma once

#include "HandlerFrame.h"

namespace orvelfs3 {

void libUnlink(fuse_req_t req, fuse_ino_t parent, const char *name);
void libRmdir(fuse_req_t req, fuse_ino_t parent, const char *name);
void libRename(fuse_req_t req, fuse_ino_t olddir, const char *oldname, fuse_ino_t newdir, const char *newname,
	       unsigned int flags);

} // namespace orvelfs3
