// The high-level node operations on open files.
#pragma once

#include "DirHandle.h"
#include "HandlerFrame.h"

namespace orvelfs3 {

// Releases an open file: the file system's release, the node's open count,
// and the hidden name once the last handle is gone.
void doRelease(fuse_instance *f, fuse_ino_t ino, const char *path, fuse_open_info *fi);

// Like the handlers below, it answers req itself on success and on failure, so the caller must not
// reply again.
void libOpen(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi);
// Defined in the source file and instantiated there for PlainForm and DarwinForm; another form
// compiles but does not link.
template <class Form>
void libCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_open_info *fi);
void libRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_open_info *fi);
void libWriteBuf(fuse_req_t req, fuse_ino_t ino, fuse_data_bufvec *bufv, off_t off, fuse_open_info *fi);
void libFlush(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi);
// Also flushes and drops the owner's record locks first when fi->flush is set.
void libRelease(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi);
void libFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_open_info *fi);
// The lock is both question and answer: a conflicting lock found on the node overwrites it before
// the reply.
void libGetlk(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi, struct flock *lock);
// A nonzero sleep waits for the lock; zero fails at once if it is taken.
void libSetlk(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi, struct flock *lock, int sleep);
void libFlock(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi, int op);
// in_buf is read only when in_bufsz is above zero.
void libIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_open_info *fi, unsigned int flags,
	      const void *in_buf, size_t in_bufsz, size_t out_bufsz);
void libPoll(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi, fuse_poll_handle *ph);
void libFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_open_info *fi);
void libCopyFileRange(fuse_req_t req, fuse_ino_t ino_in, off_t off_in, fuse_open_info *fi_in, fuse_ino_t ino_out,
		      off_t off_out, fuse_open_info *fi_out, size_t len, int flags);
void libLseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, fuse_open_info *fi);

} // namespace orvelfs3
