// High-level handlers for names, attributes, links, special files, volume
// statistics and extended attributes.
#include "AttributeHandlers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "HandlerFrame.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {
namespace {

// a "now" bit alone still asks for the time to be set
constexpr uint32_t kSetTimes = FATTR_ATIME | FATTR_MTIME | FATTR_ATIME_NOW | FATTR_MTIME_NOW;
constexpr size_t kReadlinkSize = PATH_MAX;

// A time the setattr chain passes on: the record's, now, or unchanged.
timespec chainTime(int valid, uint32_t setBit, uint32_t nowBit, int64_t sec, int64_t nsec)
{
	// The "now" bit wins over the set bit: with FATTR_ATIME and FATTR_ATIME_NOW both given, the
	// record's seconds are ignored and the result is {0, UTIME_NOW}.
	if (valid & nowBit)
		return {0, UTIME_NOW};
	if (valid & setBit)
		return {static_cast<time_t>(sec), static_cast<long>(nsec)};
	// UTIME_OMIT tells utimens to leave this time alone, which lets one call change just one of
	// the times.
	return {0, UTIME_OMIT};
}

} // namespace

// Answers a name lookup. "." and ".." are first turned into a lookup of a node itself, marked by a
// null name; from there all three cases share the path, lookup and reply steps below.
template <class Form> void libLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	fuse_node *dot = nullptr;
	if (std::strcmp(name, ".") == 0) {
		std::lock_guard guard(f->lock);
		if (f->config.debug)
			fuse_log(FUSE_LOG_DEBUG, Form::darwin ? "LOOKUP-DOT (Darwin)\n" : "LOOKUP-DOT\n");
		// For "." the parent argument is the node being asked about. An id the table no longer
		// knows gets ESTALE, since no path could be built from it.
		dot = f->nodes->byId(parent);
		if (!dot) {
			fuse_reply_err(req, ESTALE);
			return;
		}
		dot->refctr++; // it must outlive the call
		// With a null name, takePath and lookupPath work on parent itself instead of a child of
		// it.
		name = nullptr;
	} else if (std::strcmp(name, "..") == 0) {
		std::lock_guard guard(f->lock);
		if (f->config.debug)
			fuse_log(FUSE_LOG_DEBUG, Form::darwin ? "LOOKUP-DOTDOT (Darwin)\n" : "LOOKUP-DOTDOT\n");
		const fuse_node *node = f->nodes->byId(parent);
		// Both a forgotten node and one with no parent end here, so the step up below never
		// follows a null pointer.
		if (!node || !node->parent) {
			fuse_reply_err(req, ESTALE);
			return;
		}
		// The lookup moves one level up: for ".." in node 7 whose parent is node 3, parent becomes
		// 3 and the name null.
		parent = node->parent->nodeid;
		name = nullptr;
	}
	typename Form::Entry e;
	// Cleared because a negative answer sets just ino and entry_timeout; the other fields then go
	// out as zeros.
	std::memset(static_cast<void *>(&e), 0, sizeof(e));
	HeldPath path;
	int err = takePath(f, parent, name, false, path);
	if (err == 0) {
		if (f->config.debug)
			fuse_log(FUSE_LOG_DEBUG, Form::darwin ? "LOOKUP (Darwin) %s\n" : "LOOKUP %s\n", path.c_str());
		frame.arm();
		err = lookupPath<Form>(frame, parent, name, path.c_str(), e, nullptr);
		// A missing name becomes a successful reply with inode 0, which lets the peer remember the
		// absence for that long. With a negative_timeout of 1.0, -ENOENT turns into such an entry
		// valid for one second; with 0.0 it stays an error.
		if (err == -ENOENT && f->config.negative_timeout != 0.0) {
			e.ino = 0;
			e.entry_timeout = f->config.negative_timeout;
			err = 0;
		}
		frame.disarm();
		releasePath(f, path);
	}
	// Gives back the reference taken for ".", whether the lookup succeeded or not. The counter is
	// guarded by f->lock, so the lock is taken again.
	if (dot) {
		std::lock_guard guard(f->lock);
		f->nodes->unref(dot);
	}
	replyEntry<Form>(f, req, e, err);
}

// Drops nlookup of the references the peer holds on the node. FORGET has no answer in the
// protocol, so fuse_reply_none just finishes the request.
void libForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
	fuse_instance *f = instanceOf(req);
	if (f->config.debug)
		fuse_log(FUSE_LOG_DEBUG, "FORGET %llu/%llu\n", static_cast<unsigned long long>(ino),
			 static_cast<unsigned long long>(nlookup));
	forgetNode(f, ino, nlookup);
	fuse_reply_none(req);
}

void libForgetMulti(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
	fuse_instance *f = instanceOf(req);
	// Entries are forgotten one at a time, but the whole batch is one request and is finished
	// once, after the loop. A count of 0 still finishes it.
	for (size_t i = 0; i < count; i++) {
		if (f->config.debug)
			fuse_log(FUSE_LOG_DEBUG, "FORGET %llu/%llu\n", static_cast<unsigned long long>(forgets[i].ino),
				 static_cast<unsigned long long>(forgets[i].nlookup));
		forgetNode(f, forgets[i].ino, forgets[i].nlookup);
	}
	fuse_reply_none(req);
}

// The path a getattr or setattr works on: an open handle may do without.
static int attrPath(fuse_instance *f, fuse_ino_t ino, fuse_open_info *fi, HeldPath &path)
{
	return fi ? takePathNullOk(f, ino, path) : takePath(f, ino, nullptr, false, path);
}

// The attributes a getattr or setattr answers with.
template <class Form> void replyAttributes(fuse_instance *f, fuse_req_t req, fuse_ino_t ino, typename Form::Attr &attr)
{
	{
		std::lock_guard guard(f->lock);
		// The node may have gone since the file system answered; the attributes are then sent
		// without these adjustments.
		if (fuse_node *node = f->nodes->byId(ino)) {
			// A hidden node still has a name in the file system that the peer no longer counts, so
			// one link is taken off: 1 is reported as 0. The test for more than 0 keeps an
			// unsigned count from wrapping.
			if (node->hidden && Form::nlink(attr) > 0)
				Form::setNlink(attr, Form::nlink(attr) - 1);
			if (f->config.auto_cache)
				stampCache<Form>(node, attr);
		}
	}
	applyOverrides<Form>(f, attr, ino);
	Form::replyAttr(req, &attr, f->config.attr_timeout);
}

// Reads attributes through the path or the open handle. The path is held just for the file system
// call; replyAttributes then adjusts the result and sends it.
template <class Form> void libGetattr(fuse_req_t req, fuse_ino_t ino, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	int err = attrPath(f, ino, fi, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	typename Form::Attr attr;
	// Fields the file system does not fill in are reported as 0 instead of stack contents.
	std::memset(static_cast<void *>(&attr), 0, sizeof(attr));
	frame.arm();
	err = Form::getattr(f->fs, path.c_str(), &attr, fi);
	frame.disarm();
	// Released before the result is examined, so success and failure both give the path back.
	releasePath(f, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	replyAttributes<Form>(f, req, ino, attr);
}

// The per-field chain: chmod, chown, truncate, times (and with Darwin the
// flags), each when asked and while nothing failed.
template <class Form>
int setattrChain(fuse_instance *f, const char *path, const typename Form::Attr &attr, int valid, fuse_open_info *fi)
{
	// The first failure stops the chain and is returned, but earlier steps are not undone. If
	// chmod succeeds and truncate fails, the new mode stays and the times are left untouched.
	int err = 0;
	if (valid & FATTR_MODE)
		err = fuse_fs_chmod(f->fs, path, Form::mode(attr), fi);
	if (!err && (valid & (FATTR_UID | FATTR_GID))) {
		// An id of -1 means "leave as it is" to chown. With just FATTR_UID set, the call gets the
		// new uid and a gid of -1.
		const uid_t uid = (valid & FATTR_UID) ? Form::uid(attr) : static_cast<uid_t>(-1);
		const gid_t gid = (valid & FATTR_GID) ? Form::gid(attr) : static_cast<gid_t>(-1);
		err = fuse_fs_chown(f->fs, path, uid, gid, fi);
	}
	if (!err && (valid & FATTR_SIZE))
		err = fuse_fs_truncate(f->fs, path, static_cast<off_t>(Form::size(attr)), fi);
	// The change time alone is what an owner change to the same owner asks
	// for (chown(f, -1, -1)); the path interface stamps it with just that.
	if (!err && valid == FATTR_CTIME) {
		err = fuse_fs_chown(f->fs, path, static_cast<uid_t>(-1), static_cast<gid_t>(-1), fi);
		// A file system without chown may ignore a bare change-time request. The owner change
		// above keeps its -ENOSYS, because there something real was asked for.
		if (err == -ENOSYS)
			err = 0;
	}
	// Both times travel in one call. With just FATTR_MTIME_NOW set, the access time becomes
	// UTIME_OMIT and the modification time UTIME_NOW.
	if (!err && (valid & kSetTimes)) {
		if constexpr (Form::darwin) {
			// The third slot is the backup time. It has no "now" bit; the 0 passed for it never
			// matches.
			const timespec tv[3] = {
				chainTime(valid, FATTR_ATIME, FATTR_ATIME_NOW, attr.atime, attr.atimensec),
				chainTime(valid, FATTR_MTIME, FATTR_MTIME_NOW, attr.mtime, attr.mtimensec),
				chainTime(valid, FATTR_BKUPTIME, 0, attr.bkuptime, attr.bkuptimensec),
			};
			err = fuse_fs_utimens_darwin(f->fs, path, tv, fi);
		} else {
			const timespec tv[2] = {
				chainTime(valid, FATTR_ATIME, FATTR_ATIME_NOW, attr.st_atim.tv_sec, attr.st_atim.tv_nsec),
				chainTime(valid, FATTR_MTIME, FATTR_MTIME_NOW, attr.st_mtim.tv_sec, attr.st_mtim.tv_nsec),
			};
			err = fuse_fs_utimens(f->fs, path, tv, fi);
		}
	}
	if constexpr (Form::darwin) {
		// Flags are applied last, so that one which forbids changes, such as immutable, cannot
		// block the steps before it.
		if (!err && (static_cast<uint32_t>(valid) & FATTR_FLAGS))
			err = fuse_fs_chflags_darwin(f->fs, path, fi, attr.flags);
	}
	return err;
}

// Changes what the bits in valid select, then reads the attributes back for the reply. The same
// path or handle serves both parts and stays held until the second is done.
template <class Form> void libSetattr(fuse_req_t req, fuse_ino_t ino, typename Form::Attr *in, int valid, fuse_open_info *fi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	int err = attrPath(f, ino, fi, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	frame.arm();
	bool chain = true;
	if constexpr (Form::darwin) {
		// With no bit set there is nothing to change, so a Darwin request goes straight to reading
		// the attributes.
		if (valid == 0) {
			chain = false;
		} else {
			// The file system is first offered the whole change in one call. Just -ENOSYS leads to
			// the per-field chain, with the error cleared so that the chain starts clean; another
			// error, such as -EPERM, is final.
			err = fuse_fs_setattr_darwin(f->fs, path.c_str(), in, static_cast<uint32_t>(valid), fi);
			chain = err == -ENOSYS;
			if (chain)
				err = 0;
		}
	}
	if (chain)
		err = setattrChain<Form>(f, path.c_str(), *in, valid, fi);
	typename Form::Attr attr;
	std::memset(static_cast<void *>(&attr), 0, sizeof(attr));
	// The reply carries what the file system now holds, not what was requested, since it may have
	// adjusted the values. A failed change skips this and keeps its own error.
	if (!err)
		err = Form::getattr(f->fs, path.c_str(), &attr, fi);
	frame.disarm();
	releasePath(f, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	replyAttributes<Form>(f, req, ino, attr);
}

// Reads a link's target into a heap buffer, as a path-sized array would take much of a worker's
// stack.
void libReadlink(fuse_req_t req, fuse_ino_t ino)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	int err = takePath(f, ino, nullptr, false, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	// link contents may be as long as the peer's paths; the last byte stays
	// a terminator whatever the file system wrote
	std::unique_ptr<char[]> buf(new (std::nothrow) char[kReadlinkSize + 1]);
	if (!buf) {
		// The path is already held at this point, so this early exit must release it too.
		releasePath(f, path);
		fuse_reply_err(req, ENOMEM);
		return;
	}
	// Should the file system report success without writing anything, the answer is an empty
	// string.
	buf[0] = '\0';
	frame.arm();
	err = fuse_fs_readlink(f->fs, path.c_str(), buf.get(), kReadlinkSize + 1);
	frame.disarm();
	releasePath(f, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	buf[kReadlinkSize] = '\0';
	fuse_reply_readlink(req, buf.get());
}

// Creates a file node. A regular file is tried through create first, with mknod as the fallback;
// other types go directly to mknod.
template <class Form> void libMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	typename Form::Entry e;
	int err = takePath(f, parent, name, false, path);
	if (err == 0) {
		frame.arm();
		// Preset so that a type which skips the create branch still enters the mknod branch below.
		err = -ENOSYS;
		if (S_ISREG(mode)) {
			fuse_open_info fi;
			std::memset(&fi, 0, sizeof(fi));
			// O_EXCL keeps mknod's rule that an existing name is an error and not a file to open.
			fi.flags = O_WRONLY | O_CREAT | O_EXCL;
			err = fuse_fs_create(f->fs, path.c_str(), mode, &fi);
			if (err == 0) {
				// The lookup uses the handle create has just opened. The peer asked for a node and
				// not an open file, so the handle is released right after, even when the lookup
				// failed.
				err = lookupPath<Form>(frame, parent, name, path.c_str(), e, &fi);
				fuse_fs_release(f->fs, path.c_str(), &fi);
			}
		}
		// Reached for special files and for file systems without create. Another create error,
		// such as -EEXIST, is kept and not retried.
		if (err == -ENOSYS) {
			err = fuse_fs_mknod(f->fs, path.c_str(), mode, rdev);
			if (err == 0)
				err = lookupPath<Form>(frame, parent, name, path.c_str(), e, nullptr);
		}
		frame.disarm();
		releasePath(f, path);
	}
	replyEntry<Form>(f, req, e, err);
}

template <class Form> void libMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	typename Form::Entry e;
	int err = takePath(f, parent, name, false, path);
	if (err == 0) {
		frame.arm();
		err = fuse_fs_mkdir(f->fs, path.c_str(), mode);
		// The reply needs a node and attributes, which mkdir does not return, so the new name is
		// looked up. If that fails, the peer gets the error although the directory exists.
		if (err == 0)
			err = lookupPath<Form>(frame, parent, name, path.c_str(), e, nullptr);
		frame.disarm();
		releasePath(f, path);
	}
	replyEntry<Form>(f, req, e, err);
}

template <class Form> void libSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	typename Form::Entry e;
	int err = takePath(f, parent, name, false, path);
	if (err == 0) {
		frame.arm();
		// The target is passed on as plain text and never resolved; just the link's own name is
		// turned into a path.
		err = fuse_fs_symlink(f->fs, target, path.c_str());
		if (err == 0)
			err = lookupPath<Form>(frame, parent, name, path.c_str(), e, nullptr);
		frame.disarm();
		releasePath(f, path);
	}
	replyEntry<Form>(f, req, e, err);
}

template <class Form> void libLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath oldPath;
	HeldPath newPath;
	typename Form::Entry e;
	// Both paths are taken in one step and released in one step. The first names the existing file
	// by its node alone, hence the null name; the second is the new entry in newparent.
	int err = takePaths(f, ino, nullptr, false, newparent, newname, false, oldPath, newPath);
	if (err == 0) {
		frame.arm();
		err = fuse_fs_link(f->fs, oldPath.c_str(), newPath.c_str());
		// both names are one file: the peer gets the linked node again, and
		// the new name leads to it from now on
		if (err == 0)
			err = lookupPath<Form>(frame, ino, nullptr, newPath.c_str(), e, nullptr);
		if (err == 0) {
			std::lock_guard guard(f->lock);
			// The node is fetched again under the lock before the new name is attached. Running
			// out of memory here is just logged: the link already exists in the file system, so
			// the request still succeeds.
			if (fuse_node *node = f->nodes->byId(ino); node && !f->nodes->addLink(node, newparent, newname))
				fuse_log(FUSE_LOG_ERR, "fuse: no memory to keep link %s\n", newPath.c_str());
		}
		frame.disarm();
		releasePaths(f, oldPath, newPath);
	}
	replyEntry<Form>(f, req, e, err);
}

template <class Form> void libStatfs(fuse_req_t req, fuse_ino_t ino)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	// Inode 0 stands for the volume as a whole; no path is taken and the call below falls back to
	// "/".
	if (ino != 0) {
		const int err = takePath(f, ino, nullptr, false, path);
		if (err) {
			fuse_reply_err(req, -err);
			return;
		}
	}
	const char *at = path.held ? path.c_str() : "/";
	frame.arm();
	int err;
	if constexpr (Form::darwin) {
		struct statfs st;
		std::memset(&st, 0, sizeof(st));
		err = fuse_fs_statfs_darwin(f->fs, at, &st);
		frame.disarm();
		// Also runs when inode 0 left the path empty, so releasePath has to accept one that was
		// never taken.
		releasePath(f, path);
		if (err == 0) {
			fuse_reply_statfs_darwin(req, &st);
			return;
		}
	} else {
		struct statvfs st;
		std::memset(&st, 0, sizeof(st));
		err = fuse_fs_statfs(f->fs, at, &st);
		frame.disarm();
		releasePath(f, path);
		if (err == 0) {
			fuse_reply_statfs(req, &st);
			return;
		}
	}
	// Success has returned in either branch, so err is nonzero here; sent as 0 it would be an
	// answer without the statistics.
	fuse_reply_err(req, -err);
}

// Runs op on the path of ino and answers its result.
template <class Op> static void simplePathCall(fuse_req_t req, fuse_ino_t ino, Op op)
{
	// The frame takes the path, runs op with it and hands back the result; op itself returns 0 or
	// a negative errno, as the file system calls do.
	HandlerFrame frame(req);
	replyResult(req, frame.onPath(ino, [&](const char *path) { return op(frame.f, path); }));
}

void libSetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
	simplePathCall(req, ino, [&](fuse_instance *f, const char *path) {
		return fuse_fs_setxattr(f->fs, path, name, value, size, flags);
	});
}

void libSetxattrDarwin(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags,
		       uint32_t position)
{
	simplePathCall(req, ino, [&](fuse_instance *f, const char *path) {
		// The position is an offset into the attribute's value, used for the resource fork; the
		// plain form has no such argument.
		return fuse_fs_setxattr_darwin(f->fs, path, name, value, size, flags, position);
	});
}

// getxattr and listxattr: size 0 asks for the size; otherwise the value, of
// which no more than the peer asked for is sent.
template <class Op> static void xattrRead(fuse_req_t req, fuse_ino_t ino, size_t size, Op op)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	std::unique_ptr<char[]> buf;
	if (size) {
		// Allocated before the path is taken, so running out of memory needs no release. With size
		// 0 the buffer stays null and op gets a null pointer with length 0, the usual way to ask
		// for the length.
		buf.reset(new (std::nothrow) char[size]);
		if (!buf) {
			fuse_reply_err(req, ENOMEM);
			return;
		}
	}
	const int res = frame.onPath(ino, [&](const char *path) { return op(f, path, buf.get(), size); });
	// For a size of 100: a result of 20 sends 20 bytes, 150 is answered with ERANGE, and -ENODATA
	// becomes ENODATA. For a size of 0, a result of 20 is sent as the number 20, with no data.
	if (res < 0) {
		fuse_reply_err(req, -res);
	} else if (size == 0) {
		fuse_reply_xattr(req, static_cast<size_t>(res));
	} else if (static_cast<size_t>(res) > size) {
		// the file system claims more than fits the buffer it was given
		fuse_reply_err(req, ERANGE);
	} else if (res > 0) {
		fuse_reply_buf(req, buf.get(), static_cast<size_t>(res));
	} else {
		// An empty value or list is a success without data, sent as error code 0.
		fuse_reply_err(req, 0);
	}
}

void libGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
	xattrRead(req, ino, size, [&](fuse_instance *f, const char *path, char *buf, size_t len) {
		return fuse_fs_getxattr(f->fs, path, name, buf, len);
	});
}

void libGetxattrDarwin(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size, uint32_t position)
{
	xattrRead(req, ino, size, [&](fuse_instance *f, const char *path, char *buf, size_t len) {
		return fuse_fs_getxattr_darwin(f->fs, path, name, buf, len, position);
	});
}

void libListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
	// The list comes back as one block of names, each ended by a null byte, and follows the same
	// size rules as a value.
	xattrRead(req, ino, size, [&](fuse_instance *f, const char *path, char *buf, size_t len) {
		return fuse_fs_listxattr(f->fs, path, buf, len);
	});
}

void libRemovexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
	simplePathCall(req, ino,
		       [&](fuse_instance *f, const char *path) { return fuse_fs_removexattr(f->fs, path, name); });
}

void libAccess(fuse_req_t req, fuse_ino_t ino, int mask)
{
	simplePathCall(req, ino, [&](fuse_instance *f, const char *path) { return fuse_fs_access(f->fs, path, mask); });
}

void libBmap(fuse_req_t req, fuse_ino_t ino, size_t blocksize, uint64_t idx)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	// idx works in both directions: it enters as the block number within the file and is
	// overwritten with the block number on the device, which is what the reply sends.
	const int err =
		frame.onPath(ino, [&](const char *path) { return fuse_fs_bmap(f->fs, path, blocksize, &idx); });
	if (err)
		fuse_reply_err(req, -err);
	else
		fuse_reply_bmap(req, idx);
}

void libSetvolname(fuse_req_t req, const char *name)
{
	HandlerFrame frame(req);
	// The volume name belongs to no node, so there is no path for onPath to take, and the call is
	// armed and disarmed by hand.
	frame.arm();
	const int err = fuse_fs_setvolname_darwin(frame.f->fs, name);
	frame.disarm();
	replyResult(req, err);
}

void libMonitor(fuse_req_t req, fuse_ino_t ino, uint32_t value)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	// the monitor's answer is not reported, nor a path that cannot be had
	frame.onPath(ino, [&](const char *path) { return fuse_fs_monitor_darwin(f->fs, path, value); });
	fuse_reply_none(req);
}

// The template bodies are visible in this source file alone, so each form that other sources link
// against must be instantiated here. A new handler template or a new form needs its own lines, or
// linking fails.
template void libLookup<PlainForm>(fuse_req_t, fuse_ino_t, const char *);
template void libLookup<DarwinForm>(fuse_req_t, fuse_ino_t, const char *);
template void libGetattr<PlainForm>(fuse_req_t, fuse_ino_t, fuse_open_info *);
template void libGetattr<DarwinForm>(fuse_req_t, fuse_ino_t, fuse_open_info *);
template void libSetattr<PlainForm>(fuse_req_t, fuse_ino_t, struct stat *, int, fuse_open_info *);
template void libSetattr<DarwinForm>(fuse_req_t, fuse_ino_t, fuse_darwin_attr_record *, int, fuse_open_info *);
template void libMknod<PlainForm>(fuse_req_t, fuse_ino_t, const char *, mode_t, dev_t);
template void libMknod<DarwinForm>(fuse_req_t, fuse_ino_t, const char *, mode_t, dev_t);
template void libMkdir<PlainForm>(fuse_req_t, fuse_ino_t, const char *, mode_t);
template void libMkdir<DarwinForm>(fuse_req_t, fuse_ino_t, const char *, mode_t);
template void libSymlink<PlainForm>(fuse_req_t, const char *, fuse_ino_t, const char *);
template void libSymlink<DarwinForm>(fuse_req_t, const char *, fuse_ino_t, const char *);
template void libLink<PlainForm>(fuse_req_t, fuse_ino_t, fuse_ino_t, const char *);
template void libLink<DarwinForm>(fuse_req_t, fuse_ino_t, fuse_ino_t, const char *);
template void libStatfs<PlainForm>(fuse_req_t, fuse_ino_t);
template void libStatfs<DarwinForm>(fuse_req_t, fuse_ino_t);

} // namespace orvelfs3
