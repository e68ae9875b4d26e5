// The high-level node operations for names, attributes, links, special
// files, statistics and extended attributes. Each answers its request once.
#pragma once

#include "HandlerFrame.h"

namespace orvelfs3 {

// Entry points the FUSE session calls for work on names, attributes and metadata, as opposed to
// open directories. Those templated on Form exist in two versions, one taking stat-style records
// and one taking Darwin records, and the layer's flavour decides which fits. The others carry no
// such record and need one version, except where a Darwin call adds an argument.
template <class Form> void libLookup(fuse_req_t req, fuse_ino_t parent, const char *name);
// nlookup says how many lookups the kernel gives back at once, so it is subtracted from the node's
// count rather than taken as one.
void libForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void libForgetMulti(fuse_req_t req, size_t count, fuse_forget_data *forgets);
template <class Form> void libGetattr(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi);
template <class Form>
void libSetattr(fuse_req_t req, fuse_ino_t ino, typename Form::Attr *attr, int valid, fuse_open_info *fi);
void libReadlink(fuse_req_t req, fuse_ino_t ino);
template <class Form> void libMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev);
template <class Form> void libMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode);
template <class Form> void libSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name);
template <class Form> void libLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname);
template <class Form> void libStatfs(fuse_req_t req, fuse_ino_t ino);
void libSetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags);
// position is the byte offset inside the attribute's value, which the plain call has no argument
// for.
void libSetxattrDarwin(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags,
		       uint32_t position);
void libGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size);
void libGetxattrDarwin(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size, uint32_t position);
void libListxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void libRemovexattr(fuse_req_t req, fuse_ino_t ino, const char *name);
void libAccess(fuse_req_t req, fuse_ino_t ino, int mask);
void libBmap(fuse_req_t req, fuse_ino_t ino, size_t blocksize, uint64_t idx);
void libSetvolname(fuse_req_t req, const char *name);
void libMonitor(fuse_req_t req, fuse_ino_t ino, uint32_t value);

} // namespace orvelfs3
