// High-level handlers for open files: open and create, reads and writes,
// flush and release, record and whole-file locks, ioctl, poll and the rest.
#include "OpenFileHandlers.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "LockList.h"

namespace orvelfs3 {
namespace {

// Bits of the flags word that libIoctl receives: the first makes it refuse the request with EPERM,
// the second says that the handle belongs to a directory.
constexpr unsigned kIoctlUnrestricted = 1u << 1;
constexpr unsigned kIoctlDir = 1u << 4;
// Works out to 1,048,576 bytes, a limit that libIoctl applies to input and output separately.
constexpr size_t kMaximumIoctlSize = size_t{256} * 4096;

// The nanosecond part may be negative and then borrows from the seconds: from 8.9 s to 10.1 s
// gives 2 + (-0.8) = 1.2.
double secondsSince(timespec then)
{
	const timespec now = nodeClock();
	return static_cast<double>(now.tv_sec - then.tv_sec) + static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

// With auto_cache: whether the peer may keep what it cached of the file.
template <class Form> void openCacheCheck(fuse_instance *f, fuse_ino_t ino, const char *path, fuse_open_info *fi)
{
	std::unique_lock guard(f->lock);
	fuse_node *node = f->nodes->byId(ino);
	if (!node)
		return;
	// Only a cache still marked valid but older than ac_attr_timeout costs a getattr; a younger
	// one is kept without asking the file system.
	if (node->cache_valid && secondsSince(node->cached_at) > f->config.ac_attr_timeout) {
		// The file system is called without f->lock, so the node may vanish meanwhile; it has to
		// be looked up again by id before it is touched.
		guard.unlock();
		typename Form::Attr attr;
		std::memset(static_cast<void *>(&attr), 0, sizeof(attr));
		const int err = Form::getattr(f->fs, path, &attr, fi);
		guard.lock();
		node = f->nodes->byId(ino);
		if (!node)
			return;
		if (err)
			node->cache_valid = 0;
		else
			stampCache<Form>(node, attr);
	}
	// Read after the refresh, so a failed getattr, which cleared cache_valid, leaves keep_cache as
	// it was.
	if (node->cache_valid)
		fi->keep_cache = 1;
	// Set whatever the outcome: this open starts a new cache, which the next open may then keep.
	node->cache_valid = 1;
}

// Only switches bits on, so whatever the file system's own open or create already set in fi stays
// set.
void applyOpenSettings(const fuse_instance *f, fuse_open_info *fi)
{
	if (f->config.direct_io)
		fi->direct_io = 1;
	if (f->config.kernel_cache)
		fi->keep_cache = 1;
	// Tests fi rather than the configuration, so direct I/O that the file system chose itself
	// counts as well.
	if (fi->direct_io && f->config.parallel_direct_write)
		fi->parallel_direct_writes = 1;
}

// Callers count the open before they send the reply, so that doRelease finds it there to take back
// if the reply fails.
void addOpen(fuse_instance *f, fuse_ino_t ino)
{
	std::lock_guard guard(f->lock);
	if (fuse_node *node = f->nodes->byId(ino))
		node->open_count++;
}

// The file system's lock operation on the path of an open file.
int lockCall(HandlerFrame &frame, fuse_ino_t ino, fuse_open_info *fi, int cmd, struct flock *lock)
{
	return frame.onPathNullOk(ino, [&](const char *path) { return fuse_fs_lock(frame.f->fs, path, fi, cmd, lock); });
}

// Converts a struct flock into the form kept on the node. A negative start becomes 0, and l_whence
// is not read, so the start counts from the beginning of the file.
fuse_lock_record lockRecord(const struct flock &lock, const fuse_open_info *fi)
{
	fuse_lock_record record{};
	record.type = lock.l_type;
	record.start = lock.l_start < 0 ? 0 : lock.l_start;
	record.end = lockEnd(record.start, lock.l_len);
	record.pid = lock.l_pid;
	record.owner = fi->lock_owner;
	return record;
}

void rememberLock(fuse_instance *f, fuse_ino_t ino, const fuse_lock_record &record)
{
	std::lock_guard guard(f->lock);
	if (fuse_node *node = f->nodes->byId(ino))
		recordLock(node, record); // a shortage leaves the list as it was
}

// Flush, then drop the owner's record locks; -ENOSYS of a missing flush
// counts as success once the locks were dropped.
int flushAndUnlock(HandlerFrame &frame, fuse_ino_t ino, const char *path, fuse_open_info *fi)
{
	fuse_instance *f = frame.f;
	frame.arm();
	int err = fuse_fs_flush(f->fs, path, fi);
	int unlockErr = -ENOSYS;
	// Start and length stay zero, which for a POSIX lock means the whole file, however far it
	// grows.
	struct flock unlock{};
	if (f->fs->op.lock) {
		unlock.l_type = F_UNLCK;
		unlock.l_whence = SEEK_SET;
		unlockErr = fuse_fs_lock(f->fs, path, fi, F_SETLK, &unlock);
	}
	frame.disarm();
	// Without a working lock operation there is nothing to drop, and the flush result goes back
	// unchanged, -ENOSYS included.
	if (!f->fs->op.lock || unlockErr == -ENOSYS)
		return err;
	// Reached also when the unlock call failed with some other error: the node's own list is
	// updated regardless, and only the flush result is returned.
	rememberLock(f, ino, lockRecord(unlock, fi));
	return err == -ENOSYS ? 0 : err;
}

} // namespace

void doRelease(fuse_instance *f, fuse_ino_t ino, const char *path, fuse_open_info *fi)
{
	fuse_fs_release(f->fs, path, fi);
	// Decided under the lock but acted on after it, because the unlink calls into the file system
	// and takePath locks f->lock itself.
	bool unlinkHidden = false;
	{
		std::lock_guard guard(f->lock);
		fuse_node *node = f->nodes->byId(ino);
		// The check keeps the count from dropping below zero when no open was counted for the
		// node.
		if (node && node->open_count > 0) {
			node->open_count--;
			if (node->open_count == 0 && node->hidden) {
				// Cleared in the same locked step that sees the count reach zero, so just one
				// release goes on to unlink the hidden name.
				node->hidden = 0;
				unlinkHidden = true;
			}
		}
	}
	if (!unlinkHidden)
		return;
	if (path) {
		fuse_fs_unlink(f->fs, path);
		return;
	}
	// With nullpath_ok the callers pass no path even though the node may still have one, so it is
	// built here for the unlink.
	if (f->config.nullpath_ok) {
		HeldPath own;
		if (takePath(f, ino, nullptr, false, own) == 0) {
			fuse_fs_unlink(f->fs, own.c_str());
			releasePath(f, own);
		}
	}
}

void libOpen(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	int err = takePath(f, ino, nullptr, false, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	// Only the file system's part runs between arm and disarm; waiting for the path lies before it
	// and the reply after it.
	frame.arm();
	err = fuse_fs_open(f->fs, path.c_str(), fi);
	if (err == 0) {
		applyOpenSettings(f, fi);
		if (f->config.auto_cache) {
			if (f->fs->darwin)
				openCacheCheck<DarwinForm>(f, ino, path.c_str(), fi);
			else
				openCacheCheck<PlainForm>(f, ino, path.c_str(), fi);
		}
		// A read-only handle has written nothing, so with no_rofd_flush the peer is told to skip
		// the flush at close.
		if (f->config.no_rofd_flush && (fi->flags & O_ACCMODE) == O_RDONLY)
			fi->noflush = 1;
	}
	frame.disarm();
	if (err) {
		fuse_reply_err(req, -err);
	} else {
		addOpen(f, ino);
		// -ENOENT means that the opener was interrupted and no release will follow, so the open is
		// undone here. The path stays held until after that, since doRelease may need it.
		if (fuse_reply_open(req, fi) == -ENOENT)
			doRelease(f, ino, path.c_str(), fi);
	}
	releasePath(f, path);
}

template <class Form>
void libCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	int err = takePath(f, parent, name, false, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	typename Form::Entry e;
	frame.arm();
	err = fuse_fs_create(f->fs, path.c_str(), mode, fi);
	if (err == 0) {
		// The file is open by now, so a failed lookup must close it again. That goes straight to
		// fuse_fs_release and not to doRelease, because addOpen has not counted it yet.
		err = lookupPath<Form>(frame, parent, name, path.c_str(), e, fi);
		if (err) {
			fuse_fs_release(f->fs, path.c_str(), fi);
		} else if (!S_ISREG(Form::mode(e.attr))) {
			fuse_fs_release(f->fs, path.c_str(), fi);
			// The successful lookup counted one reference for the peer; as the peer gets an error
			// instead of the entry, that reference is given back.
			forgetNode(f, e.ino, 1);
			err = -EIO;
		} else {
			applyOpenSettings(f, fi);
		}
	}
	frame.disarm();
	if (err) {
		fuse_reply_err(req, -err);
	} else {
		addOpen(f, e.ino);
		int sent;
		if constexpr (Form::darwin)
			sent = fuse_reply_create_darwin(req, &e, fi);
		else
			sent = fuse_reply_create(req, &e, fi);
		if (sent == -ENOENT) {
			// The release comes first because it needs the node that forgetNode may delete. The
			// held path locks the parent's chain and not the new node, so the forget does not wait
			// for this request's own locks.
			doRelease(f, e.ino, path.c_str(), fi);
			forgetNode(f, e.ino, 1);
		}
	}
	releasePath(f, path);
}

void libRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	fuse_data_bufvec *buf = nullptr;
	int err = frame.onPathNullOk(
		ino, [&](const char *path) { return fuse_fs_read_buf(f->fs, path, &buf, size, off, fi); });
	// more than the peer asked for would overrun its buffer
	if (err == 0 && buf && fuse_buf_size(buf) > size)
		err = -EIO;
	// Success with no buffer at all is answered as a read of zero bytes, which is how end of file
	// looks.
	if (err)
		fuse_reply_err(req, -err);
	else if (buf)
		fuse_reply_data(req, buf, 0);
	else
		fuse_reply_buf(req, nullptr, 0);
	// The vector and its memory segments belong to this handler and are freed only after the reply
	// has used them. A descriptor segment has no memory to free.
	if (buf) {
		for (size_t i = 0; i < buf->count; i++) {
			if (!(buf->buf[i].flags & FUSE_BUF_IS_FD))
				std::free(buf->buf[i].mem);
		}
		std::free(buf);
	}
}

void libWriteBuf(fuse_req_t req, fuse_ino_t ino, fuse_data_bufvec *bufv, off_t off, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	// One int carries both results: a byte count from zero up, or a negative errno.
	const int res =
		frame.onPathNullOk(ino, [&](const char *path) { return fuse_fs_write_buf(f->fs, path, bufv, off, fi); });
	if (res >= 0)
		fuse_reply_write(req, static_cast<size_t>(res));
	else
		fuse_reply_err(req, -res);
}

// Flush and release go on without a path when none can be had.
static void pathOrNone(fuse_instance *f, fuse_ino_t ino, HeldPath &path)
{
	// With nullpath_ok no path is even tried; otherwise a failure leaves the path empty and
	// c_str() gives null.
	if (!f->config.nullpath_ok && takePath(f, ino, nullptr, false, path) != 0)
		path = HeldPath{};
}

void libFlush(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	pathOrNone(f, ino, path);
	// An -ENOSYS that comes back here is passed on to the peer, whereas libRelease turns it into
	// success.
	const int err = flushAndUnlock(frame, ino, path.c_str(), fi);
	releasePath(f, path);
	replyResult(req, err);
}

void libRelease(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	pathOrNone(f, ino, path);
	int err = 0;
	// The flush has to come before doRelease, while the file system's handle is still open. Its
	// error is reported but does not stop the release.
	if (fi->flush) {
		err = flushAndUnlock(frame, ino, path.c_str(), fi);
		if (err == -ENOSYS)
			err = 0;
	}
	frame.arm();
	doRelease(f, ino, path.c_str(), fi);
	frame.disarm();
	releasePath(f, path);
	replyResult(req, err);
}

void libFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	replyResult(req, frame.onPathNullOk(ino, [&](const char *path) { return fuse_fs_fsync(f->fs, path, datasync, fi); }));
}

void libGetlk(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi, struct flock *lock)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	const fuse_lock_record wanted = lockRecord(*lock, fi);
	bool found = false;
	{
		std::lock_guard guard(f->lock);
		const fuse_node *node = f->nodes->byId(ino);
		// Locks known from the node's own list answer the request at once; the file system is
		// asked only when none of them conflicts.
		if (const fuse_lock_record *conflict = node ? findConflict(node, wanted) : nullptr) {
			lock->l_type = static_cast<short>(conflict->type);
			lock->l_whence = SEEK_SET;
			lock->l_start = conflict->start;
			// The end is inclusive, so a record from 100 to 149 gives a length of 50. A lock
			// without an end is reported as length 0, as struct flock has it.
			lock->l_len = conflict->end == kLockToEnd ? 0 : conflict->end - conflict->start + 1;
			lock->l_pid = conflict->pid;
			found = true;
		}
	}
	if (!found) {
		const int err = lockCall(frame, ino, fi, F_GETLK, lock);
		if (err) {
			fuse_reply_err(req, -err);
			return;
		}
	}
	fuse_reply_lock(req, lock);
}

void libSetlk(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi, struct flock *lock, int sleep)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	const int err = lockCall(frame, ino, fi, sleep ? F_SETLKW : F_SETLK, lock);
	// Recorded only once the file system has agreed, so a refused lock never shows up as a
	// conflict in libGetlk. Unlocks take the same way.
	if (err == 0)
		rememberLock(f, ino, lockRecord(*lock, fi));
	replyResult(req, err);
}

void libFlock(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi, int op)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	// Whole-file locks are passed through and not noted on the node, so libGetlk does not find
	// them in its list.
	replyResult(req, frame.onPathNullOk(ino, [&](const char *path) { return fuse_fs_flock(f->fs, path, fi, op); }));
}

void libIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_open_info *llfi, unsigned int flags,
	      const void *in_buf, size_t in_bufsz, size_t out_bufsz)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	if (flags & kIoctlUnrestricted) {
		fuse_reply_err(req, EPERM);
		return;
	}
	// No kernel asks for more than 256 pages each way; a larger size is a
	// peer's mistake, refused as the kernel itself would before anything
	// is allocated for it.
	if (in_bufsz > kMaximumIoctlSize || out_bufsz > kMaximumIoctlSize) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	// Works on a copy, because the directory case replaces the contents and the caller's structure
	// should stay as it is.
	fuse_open_info fi = *llfi;
	if (flags & kIoctlDir) {
		// For a directory, fh identifies a DirHandle, and the file system's own handle is stored
		// inside it. The shared pointer keeps that object alive during the call.
		std::shared_ptr<DirHandle> dh = findDirHandle(f, llfi->fh);
		if (!dh) {
			fuse_reply_err(req, EBADF);
			return;
		}
		std::memset(&fi, 0, sizeof(fi));
		fi.fh = dh->fh;
	}
	// one buffer serves input and output, so it holds the larger of them
	const size_t room = std::max(in_bufsz, out_bufsz);
	std::unique_ptr<char[]> buf;
	if (room) {
		// Zero-filled, so output that the file system leaves unwritten carries no stale memory:
		// with 16 bytes in and 64 out, the last 48 start as zeros. The nothrow form turns a
		// shortage into an ENOMEM reply.
		buf.reset(new (std::nothrow) char[room]());
		if (!buf) {
			fuse_reply_err(req, ENOMEM);
			return;
		}
		if (in_bufsz)
			std::memcpy(buf.get(), in_buf, in_bufsz);
	}
	const int res = frame.onPathNullOk(
		ino, [&](const char *path) { return fuse_fs_ioctl(f->fs, path, cmd, arg, &fi, flags, buf.get()); });
	if (res >= 0)
		fuse_reply_ioctl(req, res, out_bufsz ? buf.get() : nullptr, out_bufsz);
	else
		fuse_reply_err(req, -res);
}

void libPoll(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi, fuse_poll_handle *ph)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	unsigned revents = 0;
	bool handedOver = false;
	const int err = frame.onPathNullOk(ino, [&](const char *path) {
		// Set before the call, so a poll that fails still counts as having taken the handle.
		handedOver = true;
		return fuse_fs_poll(f->fs, path, fi, ph, &revents);
	});
	// without a path the file system never saw the handle, so it is still ours
	if (!handedOver)
		fuse_pollhandle_destroy(ph);
	if (err)
		fuse_reply_err(req, -err);
	else
		fuse_reply_poll(req, revents);
}

void libFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	replyResult(req, frame.onPathNullOk(ino, [&](const char *path) {
		return fuse_fs_fallocate(f->fs, path, mode, offset, length, fi);
	}));
}

void libCopyFileRange(fuse_req_t req, fuse_ino_t ino_in, off_t off_in, fuse_open_info *fi_in, fuse_ino_t ino_out,
		      off_t off_out, fuse_open_info *fi_out, size_t len, int flags)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath in;
	HeldPath out;
	int err = takePathNullOk(f, ino_in, in);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	err = takePathNullOk(f, ino_out, out);
	// The first path is already locked and must be given back, or later writers on its nodes would
	// wait for ever.
	if (err) {
		releasePath(f, in);
		fuse_reply_err(req, -err);
		return;
	}
	frame.arm();
	const ssize_t res =
		fuse_fs_copy_file_range(f->fs, in.c_str(), fi_in, off_in, out.c_str(), fi_out, off_out, len, flags);
	frame.disarm();
	if (res >= 0)
		fuse_reply_write(req, static_cast<size_t>(res));
	else
		fuse_reply_err(req, static_cast<int>(-res));
	releasePath(f, in);
	releasePath(f, out);
}

void libLseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	const off_t res = frame.onPath(ino, [&](const char *path) { return fuse_fs_lseek(f->fs, path, off, whence, fi); });
	// The result is either the new position or a negative errno; only the errno is narrowed to
	// int.
	if (res >= 0)
		fuse_reply_lseek(req, res);
	else
		fuse_reply_err(req, static_cast<int>(-res));
}

// The template body is visible in this source only, so both forms are instantiated here for the
// operation table to link against. A further form would need its own line.
template void libCreate<PlainForm>(fuse_req_t, fuse_ino_t, const char *, mode_t, fuse_open_info *);
template void libCreate<DarwinForm>(fuse_req_t, fuse_ino_t, const char *, mode_t, fuse_open_info *);

} // namespace orvelfs3
