// The high-level node operations on open directories.
#pragma once

#include "DirHandle.h"
#include "HandlerFrame.h"

namespace orvelfs3 {

// Entry points for open directories: libOpendir hands out a number in fi->fh, the listing and sync
// calls find the directory by it, and libReleasedir retires it.
void libOpendir(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi);
void libReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_open_info *fi);
void libReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_open_info *fi);
void libReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi);
void libFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_open_info *fi);

} // namespace orvelfs3
