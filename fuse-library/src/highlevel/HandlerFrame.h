// What every high-level handler shares: the call context, the interrupt
// record, the attribute overrides and the plain and Darwin record forms.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>

#include "../Darwin.h"
#include "Instance.h"
#include "Paths.h"

namespace orvelfs3 {

inline fuse_instance *instanceOf(fuse_req_t req)
{
	return static_cast<fuse_instance *>(fuse_req_userdata(req));
}

// The serving thread and whether its operation finished; an INTERRUPT for
// the request signals the thread until it has.
struct InterruptRecord {
	fuse_instance *f = nullptr;
	pthread_t thread{};
	std::condition_variable cond;
	bool finished = false;
};

class HandlerFrame {
public:
	explicit HandlerFrame(fuse_req_t req) : f(instanceOf(req)), req_(req) { fillContext(f, req); }
	~HandlerFrame() { disarm(); }
	HandlerFrame(const HandlerFrame &) = delete;
	HandlerFrame &operator=(const HandlerFrame &) = delete;

	// Around each call of the file system.
	void arm();
	void disarm();

	// Calls call(path) armed, with the path of ino held for the call; the
	// negative errno of taking the path when that fails. The NullOk form lets
	// the call run without a path where the instance allows it.
	template <class Call> auto onPath(fuse_ino_t ino, Call call)
	{
		return onHeldPath([&](HeldPath &path) { return takePath(f, ino, nullptr, false, path); }, call);
	}
	template <class Call> auto onPathNullOk(fuse_ino_t ino, Call call)
	{
		return onHeldPath([&](HeldPath &path) { return takePathNullOk(f, ino, path); }, call);
	}

	fuse_instance *const f;

private:
	template <class Take, class Call>
	auto onHeldPath(Take take, Call call) -> decltype(call(static_cast<const char *>(nullptr)))
	{
		HeldPath path;
		const int err = take(path);
		if (err)
			return err;
		arm();
		auto res = call(path.c_str());
		disarm();
		releasePath(f, path);
		return res;
	}

	fuse_req_t req_;
	InterruptRecord interrupt_;
	bool armed_ = false;
};

// The two forms of the attribute and entry records.
struct PlainForm {
	using Attr = struct stat;
	using Entry = fuse_entry_reply;
	static constexpr bool darwin = false;

	static int getattr(fuse_fs *fs, const char *path, Attr *attr, fuse_open_info *fi)
	{
		return fuse_fs_getattr(fs, path, attr, fi);
	}
	static int replyEntry(fuse_req_t req, const Entry *e) { return fuse_reply_entry(req, e); }
	static int replyAttr(fuse_req_t req, const Attr *attr, double timeout)
	{
		return fuse_reply_attr(req, attr, timeout);
	}
	static uint32_t mode(const Attr &a) { return a.st_mode; }
	static void setMode(Attr &a, uint32_t m) { a.st_mode = m; }
	static void setIno(Attr &a, uint64_t ino) { a.st_ino = ino; }
	static uint32_t uid(const Attr &a) { return a.st_uid; }
	static uint32_t gid(const Attr &a) { return a.st_gid; }
	static void setUid(Attr &a, uint32_t uid) { a.st_uid = uid; }
	static void setGid(Attr &a, uint32_t gid) { a.st_gid = gid; }
	static uint64_t nlink(const Attr &a) { return a.st_nlink; }
	static void setNlink(Attr &a, uint64_t n) { a.st_nlink = n; }
	static timespec mtime(const Attr &a) { return a.st_mtim; }
	static int64_t size(const Attr &a) { return a.st_size; }
};

struct DarwinForm {
	using Attr = fuse_darwin_attr_record;
	using Entry = fuse_darwin_entry_reply;
	static constexpr bool darwin = true;

	static int getattr(fuse_fs *fs, const char *path, Attr *attr, fuse_open_info *fi)
	{
		return fuse_fs_getattr_darwin(fs, path, attr, fi);
	}
	static int replyEntry(fuse_req_t req, const Entry *e) { return fuse_reply_entry_darwin(req, e); }
	static int replyAttr(fuse_req_t req, const Attr *attr, double timeout)
	{
		return fuse_reply_attr_darwin(req, attr, timeout);
	}
	static uint32_t mode(const Attr &a) { return a.mode; }
	static void setMode(Attr &a, uint32_t m) { a.mode = static_cast<uint16_t>(m); }
	static void setIno(Attr &a, uint64_t ino) { a.ino = ino; }
	static uint32_t uid(const Attr &a) { return a.uid; }
	static uint32_t gid(const Attr &a) { return a.gid; }
	static void setUid(Attr &a, uint32_t uid) { a.uid = uid; }
	static void setGid(Attr &a, uint32_t gid) { a.gid = gid; }
	static uint64_t nlink(const Attr &a) { return a.nlink; }
	static void setNlink(Attr &a, uint64_t n) { a.nlink = static_cast<uint16_t>(n); }
	static timespec mtime(const Attr &a) { return {static_cast<time_t>(a.mtime), static_cast<long>(a.mtimensec)}; }
	static int64_t size(const Attr &a) { return static_cast<int64_t>(a.size); }
};

// The configured replacements of inode number, permissions and owner.
template <class Form> void applyOverrides(const fuse_instance *f, typename Form::Attr &attr, uint64_t nodeid)
{
	const fuse_fs_config &c = f->config;
	if (!c.keep_inode_numbers)
		Form::setIno(attr, nodeid);
	if (c.mode_override) {
		const uint32_t mode = Form::mode(attr);
		if (c.dmask && S_ISDIR(mode)) {
			Form::setMode(attr, S_IFDIR | (0777 & ~c.dmask));
		} else {
			const uint32_t mask = c.fmask ? c.fmask : (c.umask & 0xFFFF);
			Form::setMode(attr, (mode & S_IFMT) | (0777 & ~mask));
		}
	}
	if (c.uid_override)
		Form::setUid(attr, c.uid);
	if (c.gid_override)
		Form::setGid(attr, c.gid);
}

// Under f->lock: notes what the peer may keep cached (auto_cache).
template <class Form> void stampCache(fuse_node *node, const typename Form::Attr &attr)
{
	const timespec mtime = Form::mtime(attr);
	const int64_t size = Form::size(attr);
	if (node->cache_valid &&
	    (mtime.tv_sec != node->cached_mtime.tv_sec || mtime.tv_nsec != node->cached_mtime.tv_nsec ||
	     size != node->cached_size))
		node->cache_valid = 0;
	node->cached_mtime = mtime;
	node->cached_size = size;
	node->cached_at = nodeClock();
}

// Looks up (nodeid, name) at path and fills e with a node that holds one more
// lookup. 0 or a negative errno.
template <class Form>
int lookupPath(HandlerFrame &frame, uint64_t nodeid, const char *name, const char *path, typename Form::Entry &e,
	       fuse_open_info *fi)
{
	fuse_instance *f = frame.f;
	std::memset(static_cast<void *>(&e), 0, sizeof(e));
	const int res = Form::getattr(f->fs, path, &e.attr, fi);
	if (res != 0)
		return res;
	{
		std::lock_guard guard(f->lock);
		fuse_node *node = f->nodes->entryNode(nodeid, name);
		if (!node)
			return -ENOMEM;
		e.ino = node->nodeid;
		e.generation = node->generation;
		e.entry_timeout = f->config.entry_timeout;
		e.attr_timeout = f->config.attr_timeout;
		if (f->config.auto_cache)
			stampCache<Form>(node, e.attr);
	}
	applyOverrides<Form>(f, e.attr, e.ino);
	if (f->config.debug)
		fuse_log(FUSE_LOG_DEBUG, "   NODEID: %llu\n", static_cast<unsigned long long>(e.ino));
	return 0;
}

// Answers an entry; a reply the peer no longer waits for gives the lookup
// back.
template <class Form> void replyEntry(fuse_instance *f, fuse_req_t req, const typename Form::Entry &e, int err)
{
	if (err != 0) {
		fuse_reply_err(req, -err);
		return;
	}
	if (Form::replyEntry(req, &e) == -ENOENT && e.ino != 0)
		forgetNode(f, e.ino, 1);
}

inline void replyResult(fuse_req_t req, int res)
{
	fuse_reply_err(req, res < 0 ? -res : 0);
}

} // namespace orvelfs3
