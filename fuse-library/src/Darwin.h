// The "$DARWIN" forms of the attribute replies and packers, bound to their
// symbol names; the public header maps them onto the plain names for builds
// with the Darwin extensions.
#pragma once

#include <sys/statfs.h>

#include "orvelfs3/fuse_lowlevel.h"

extern "C" {
#pragma GCC visibility push(default)

int fuse_reply_entry_darwin(fuse_req_t req, const struct fuse_darwin_entry_reply *e)
	FUSE_DARWIN_SYMBOL(fuse_reply_entry);
int fuse_reply_create_darwin(fuse_req_t req, const struct fuse_darwin_entry_reply *e,
			     const struct fuse_open_info *fi) FUSE_DARWIN_SYMBOL(fuse_reply_create);
int fuse_reply_attr_darwin(fuse_req_t req, const struct fuse_darwin_attr_record *attr, double attr_timeout)
	FUSE_DARWIN_SYMBOL(fuse_reply_attr);
int fuse_reply_statfs_darwin(fuse_req_t req, const struct statfs *stbuf) FUSE_DARWIN_SYMBOL(fuse_reply_statfs);
size_t fuse_add_direntry_darwin(fuse_req_t req, char *buf, size_t bufsize, const char *name,
				const struct fuse_darwin_attr_record *attr, off_t off)
	FUSE_DARWIN_SYMBOL(fuse_add_direntry);
size_t fuse_add_direntry_plus_darwin(fuse_req_t req, char *buf, size_t bufsize, const char *name,
				     const struct fuse_darwin_entry_reply *e, off_t off)
	FUSE_DARWIN_SYMBOL(fuse_add_direntry_plus);
#pragma GCC visibility pop
}
