// A file system whose operations record what reached them and answer with a
// plain success, for checking how handlers turn bodies into calls.
#pragma once

#include <sys/file.h>

#include <cstring>
#include <string>
#include <vector>

#include "SessionPeer.h"

namespace orvelfs3::test {

// Builds a table of file system operations that note their arguments and reply at once, so a test
// can send a request body and then look at what the handler made of it. The lambdas in
// recordingOps() go through record(), which appends a Call to the list behind calls(), and then
// store their remaining arguments in that entry before replying. One Call layout serves different
// operations, so what name, flags and number hold depends on op. The list is process-wide and
// nothing here empties it, so entries from an earlier test stay until someone clears them.
struct Call {
	std::string op;
	uint64_t node = 0;
	uint64_t node2 = 0;
	std::string name;
	std::string name2;
	uint64_t flags = 0;
	int64_t number = 0;
	bool hasInfo = false;
	fuse_open_info fi{};
	struct stat st{};
	fuse_darwin_attr_record darwin{};
	struct flock lock{};
	uint16_t umask = 0;
	std::vector<std::pair<uint64_t, uint64_t>> pairs;
};

// Calls are recorded in order; one session at a time uses it.
inline std::vector<Call> &calls()
{
	static std::vector<Call> recorded;
	return recorded;
}

// The returned reference points into the vector and holds only until the next record(), because
// push_back may move the entries. Callers therefore finish filling it before they answer the
// request.
inline Call &record(fuse_req_t req, const char *op, fuse_ino_t node, struct fuse_open_info *fi = nullptr)
{
	Call call;
	call.op = op;
	call.node = node;
	// hasInfo tells a missing open record apart from one that is all zeros.
	if (fi) {
		call.hasInfo = true;
		call.fi = *fi;
	}
	// destroy runs without a request and passes null, so its umask stays 0.
	if (req)
		call.umask = fuse_req_ctx(req)->umask;
	calls().push_back(call);
	return calls().back();
}

// Every slot filled: each records its call and answers success.
inline fuse_node_operations recordingOps()
{
	fuse_node_operations ops{};
	ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char *name) {
		record(req, "lookup", parent).name = name;
		fuse_reply_err(req, ENOENT);
	};
	ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
		record(req, "forget", ino).number = static_cast<int64_t>(nlookup);
		fuse_reply_none(req);
	};
	ops.forget_multi = nullptr;
	ops.getattr = [](fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi) {
		record(req, "getattr", ino, fi);
		fuse_reply_err(req, 0);
	};
	ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_open_info *fi) {
		Call &call = record(req, "setattr", ino, fi);
		call.st = *attr;
		// Going through uint32_t keeps a set top bit from being sign-extended into the upper half
		// of the 64-bit flags.
		call.flags = static_cast<uint32_t>(to_set);
		fuse_reply_err(req, 0);
	};
	ops.mknod = [](fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev) {
		Call &call = record(req, "mknod", parent);
		call.name = name;
		call.flags = mode;
		call.number = static_cast<int64_t>(rdev);
		fuse_reply_err(req, 0);
	};
	ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
		Call &call = record(req, "mkdir", parent);
		call.name = name;
		call.flags = mode;
		fuse_reply_err(req, 0);
	};
	ops.symlink = [](fuse_req_t req, const char *link, fuse_ino_t parent, const char *name) {
		Call &call = record(req, "symlink", parent);
		call.name = name;
		call.name2 = link;
		fuse_reply_err(req, 0);
	};
	ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
			const char *newname, unsigned int flags) {
		Call &call = record(req, "rename", parent);
		call.name = name;
		call.node2 = newparent;
		call.name2 = newname;
		call.flags = flags;
		fuse_reply_err(req, 0);
	};
	ops.link = [](fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname) {
		// Here node is the existing inode, while node2 and name say where the new link goes.
		Call &call = record(req, "link", ino);
		call.node2 = newparent;
		call.name = newname;
		fuse_reply_err(req, 0);
	};
	ops.write = [](fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
		       struct fuse_open_info *fi) {
		Call &call = record(req, "write", ino, fi);
		// The written bytes land in name; assigning with the size keeps NUL bytes, where a plain C
		// string copy would stop.
		call.name.assign(buf, size);
		call.number = off;
		fuse_reply_write(req, size);
	};
	ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi) {
		Call &call = record(req, "read", ino, fi);
		call.flags = size;
		call.number = off;
		fuse_reply_buf(req, nullptr, 0);
	};
	ops.release = [](fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi) {
		record(req, "release", ino, fi);
		fuse_reply_err(req, 0);
	};
	ops.setxattr = [](fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size,
			  int flags) {
		Call &call = record(req, "setxattr", ino);
		call.name = name;
		call.name2.assign(value, size);
		call.flags = static_cast<uint32_t>(flags);
		fuse_reply_err(req, 0);
	};
	ops.getxattr = [](fuse_req_t req, fuse_ino_t ino, const char *name, size_t size) {
		Call &call = record(req, "getxattr", ino);
		call.name = name;
		call.number = static_cast<int64_t>(size);
		fuse_reply_xattr(req, 0);
	};
	ops.create = [](fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_open_info *fi) {
		Call &call = record(req, "create", parent, fi);
		call.name = name;
		// The mode goes into number here, not into flags as in mknod and mkdir.
		call.number = mode;
		// Answering with an error means no entry or open record has to be made up.
		fuse_reply_err(req, EACCES);
	};
	ops.getlk = [](fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi, struct flock *lock) {
		record(req, "getlk", ino, fi).lock = *lock;
		fuse_reply_lock(req, lock);
	};
	ops.setlk = [](fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi, struct flock *lock, int sleep) {
		Call &call = record(req, "setlk", ino, fi);
		call.lock = *lock;
		call.number = sleep;
		fuse_reply_err(req, 0);
	};
	ops.flock = [](fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi, int op) {
		record(req, "flock", ino, fi).number = op;
		fuse_reply_err(req, 0);
	};
	ops.ioctl = [](fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, struct fuse_open_info *fi,
		       unsigned int flags, const void *in_buf, size_t in_bufsz, size_t) {
		Call &call = record(req, "ioctl", ino, fi);
		call.number = cmd;
		call.flags = flags;
		// Without an input buffer name stays empty, just as for a zero-length one.
		if (in_buf)
			call.name.assign(static_cast<const char *>(in_buf), in_bufsz);
		fuse_reply_ioctl(req, 0, nullptr, 0);
	};
	ops.poll = [](fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi, struct fuse_poll_handle *ph) {
		Call &call = record(req, "poll", ino, fi);
		// Records 1 when a poll handle came with the request and 0 when it was null.
		call.number = ph != nullptr;
		// The operation owns the handle it is given, and no later wake-up will use it.
		fuse_pollhandle_destroy(ph);
		fuse_reply_poll(req, 1);
	};
	ops.destroy = [](void *) { record(nullptr, "destroy", 0); };
	return ops;
}

} // namespace orvelfs3::test
