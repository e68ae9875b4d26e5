// The wrappers through which every call reaches a layer's path operation:
// each sets the context's user data, answers an empty slot and traces the
// call when the layer's debug flag is set.
#include "FsLayer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/file.h>

#include "../Alloc.h"
#include "../FatalError.h"

namespace orvelfs3 {
namespace {

// Forwards file system calls to one layer's table of operations, so stacked modules and the
// handlers reach a layer in the same way. A layer is made by fuse_fs_new, started by fuse_fs_init,
// used through the path calls and ended by fuse_fs_destroy. A missing operation mostly gives
// -ENOSYS, but opening, releasing, monitoring and statfs succeed without one. Reads and writes
// accept either a flat-buffer or a buffer-vector operation and convert between the two. Plain and
// Darwin calls share slots, so the caller must use the form the layer was built for.
constexpr size_t kOpsSize = sizeof(fuse_path_operations);

using DarwinGetattr = int (*)(const char *, fuse_darwin_attr_record *, fuse_open_info *);
using DarwinStatfs = int (*)(const char *, struct statfs *);
using DarwinSetxattr = int (*)(const char *, const char *, const char *, size_t, int, uint32_t);
using DarwinGetxattr = int (*)(const char *, const char *, char *, size_t, uint32_t);
using DarwinUtimens = int (*)(const char *, const struct timespec *, fuse_open_info *);
using PlainUtimens = int (*)(const char *, const struct timespec *, fuse_open_info *);

// The slot as the other form; both forms share one slot order.
template <class To, class From> To slotAs(From fn)
{
	// The cast changes only the type. Calling the result is right only if the layer filled the
	// slot with a function of type To, and nothing here checks that.
	return reinterpret_cast<To>(reinterpret_cast<void (*)()>(fn));
}

// Runs at the start of each wrapper because the context belongs to the thread, not to the layer.
// The old value is not put back on return, so a layer that forwards to another must fetch its own
// data before it does so.
void enter(fuse_fs *fs)
{
	callContext().user_data = fs->user_data;
}

// "[%s]": the handle in decimal cut to nine digits, or NULL.
struct HandleText {
	char text[16];
	explicit HandleText(const fuse_open_info *fi)
	{
		if (!fi) {
			std::snprintf(text, sizeof(text), "NULL");
			return;
		}
		// Twenty digits are the most a 64-bit number needs, so 24 bytes hold it with its
		// terminator. A handle of 12345678901 is then shown as 123456789.
		char full[24];
		std::snprintf(full, sizeof(full), "%" PRIu64, fi->fh);
		std::snprintf(text, sizeof(text), "%.9s", full);
	}
	const char *c_str() const { return text; }
};

// Lets trace lines print a handle even when there is no open file; 0 can therefore mean either no
// file or a handle of 0.
unsigned long long fhOf(const fuse_open_info *fi)
{
	return fi ? static_cast<unsigned long long>(fi->fh) : 0;
}

// Used for tracing only; a command outside these three is still passed on to the file system.
const char *lockCommandName(int cmd)
{
	switch (cmd) {
	case F_GETLK:
		return "F_GETLK";
	case F_SETLK:
		return "F_SETLK";
	case F_SETLKW:
		return "F_SETLKW";
	default:
		return "???";
	}
}

// Used for tracing only, like lockCommandName.
const char *lockTypeName(int type)
{
	switch (type) {
	case F_RDLCK:
		return "F_RDLCK";
	case F_WRLCK:
		return "F_WRLCK";
	case F_UNLCK:
		return "F_UNLCK";
	default:
		return "???";
	}
}

// Frees what a read_buf slot handed out, leaving descriptors alone.
void releaseBufvec(fuse_data_bufvec *bufv)
{
	// A read_buf slot may fail without setting a vector, so null is accepted.
	if (!bufv)
		return;
	for (size_t i = 0; i < bufv->count; i++) {
		if (!(bufv->buf[i].flags & FUSE_BUF_IS_FD))
			std::free(bufv->buf[i].mem);
	}
	// The buffer descriptors lie inside the vector's own allocation, so one free covers them.
	std::free(bufv);
}

} // namespace
} // namespace orvelfs3

using namespace orvelfs3;

// Expects a variable named fs at the place of use. The arguments are evaluated only when debug is
// set, so they must have no side effects. The do/while form makes it a single statement, which the
// unbraced if lines below depend on.
#define DEBUG_LINE(...)                                                                                       \
	do {                                                                                                  \
		if (fs->debug)                                                                                \
			fuse_log(FUSE_LOG_DEBUG, __VA_ARGS__);                                                \
	} while (0)

extern "C" {

// op is copied, so the caller's table need not outlive the call, while user_data is kept as the
// pointer given. op_size lets a program built against a table of another length work with this
// one.
struct fuse_fs *fuse_fs_new(const struct fuse_path_operations *op, size_t op_size, void *user_data)
{
	// A longer table has operations unknown here; they are cut off, since copying them would run
	// past fs->op.
	if (op_size > kOpsSize) {
		fuse_log(FUSE_LOG_ERR, "fuse: warning: library too old, some operations may not not work\n");
		op_size = kOpsSize;
	}
	// Zeroed memory leaves slots beyond a shorter op_size null, and the wrappers treat those as
	// not implemented. It also starts the debug, darwin and initialized flags at 0.
	fuse_fs *fs = static_cast<fuse_fs *>(std::calloc(1, sizeof(fuse_fs)));
	if (!fs) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate fuse_fs object\n");
		return nullptr;
	}
	fs->user_data = user_data;
	// Without a table the layer starts with its slots empty.
	if (op)
		std::memcpy(&fs->op, op, op_size);
	return fs;
}

int fuse_fs_darwin_extensions_enabled(struct fuse_fs *fs)
{
	return fs->darwin;
}

// fi is null when the attributes are asked for by path rather than through an open file, which the
// trace shows as NULL.
int fuse_fs_getattr(struct fuse_fs *fs, const char *path, struct stat *buf, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.getattr)
		return -ENOSYS;
	DEBUG_LINE("getattr[%s] %s\n", HandleText(fi).c_str(), path);
	return fs->op.getattr(path, buf, fi);
}

int fuse_fs_getattr_darwin(struct fuse_fs *fs, const char *path, struct fuse_darwin_attr_record *buf,
			   struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.getattr)
		return -ENOSYS;
	DEBUG_LINE("getattr[%s] (Darwin) %s\n", HandleText(fi).c_str(), path);
	// The slot is declared with the plain record, so it has to be cast before a Darwin record can
	// be passed.
	return slotAs<DarwinGetattr>(fs->op.getattr)(path, buf, fi);
}

// to_set says which fields of attr count. With the slot empty nothing is split into chmod, chown
// or truncate here; the caller sees -ENOSYS and decides.
int fuse_fs_setattr_darwin(struct fuse_fs *fs, const char *path, struct fuse_darwin_attr_record *attr,
			   uint32_t to_set, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.setattr)
		return -ENOSYS;
	DEBUG_LINE("setattr[%s] (Darwin) %s\n", HandleText(fi).c_str(), path);
	return fs->op.setattr(path, attr, to_set, fi);
}

// len includes room for the terminating null, and success is reported as 0, not as a length.
int fuse_fs_readlink(struct fuse_fs *fs, const char *path, char *buf, size_t len)
{
	enter(fs);
	if (!fs->op.readlink)
		return -ENOSYS;
	DEBUG_LINE("readlink %s %lu\n", path, static_cast<unsigned long>(len));
	return fs->op.readlink(path, buf, len);
}

// mode is handed on as received; the umask is only traced here and remains available to the file
// system through the context.
int fuse_fs_mknod(struct fuse_fs *fs, const char *path, mode_t mode, dev_t rdev)
{
	enter(fs);
	if (!fs->op.mknod)
		return -ENOSYS;
	DEBUG_LINE("mknod %s 0%o 0x%llx umask=0%03o\n", path, static_cast<unsigned>(mode),
		   static_cast<unsigned long long>(rdev), static_cast<unsigned>(callContext().umask));
	return fs->op.mknod(path, mode, rdev);
}

int fuse_fs_mkdir(struct fuse_fs *fs, const char *path, mode_t mode)
{
	enter(fs);
	if (!fs->op.mkdir)
		return -ENOSYS;
	DEBUG_LINE("mkdir %s 0%o umask=0%03o\n", path, static_cast<unsigned>(mode),
		   static_cast<unsigned>(callContext().umask));
	return fs->op.mkdir(path, mode);
}

int fuse_fs_unlink(struct fuse_fs *fs, const char *path)
{
	enter(fs);
	if (!fs->op.unlink)
		return -ENOSYS;
	DEBUG_LINE("unlink %s\n", path);
	return fs->op.unlink(path);
}

int fuse_fs_rmdir(struct fuse_fs *fs, const char *path)
{
	enter(fs);
	if (!fs->op.rmdir)
		return -ENOSYS;
	DEBUG_LINE("rmdir %s\n", path);
	return fs->op.rmdir(path);
}

// target is the text to store in the link, not a path in this file system, so a module that
// rewrites paths has to treat the two arguments differently.
int fuse_fs_symlink(struct fuse_fs *fs, const char *target, const char *path)
{
	enter(fs);
	if (!fs->op.symlink)
		return -ENOSYS;
	DEBUG_LINE("symlink %s %s\n", target, path);
	return fs->op.symlink(target, path);
}

// flags go through unchecked, so a file system that does not support a given flag has to refuse it
// itself.
int fuse_fs_rename(struct fuse_fs *fs, const char *oldpath, const char *newpath, unsigned int flags)
{
	enter(fs);
	if (!fs->op.rename)
		return -ENOSYS;
	DEBUG_LINE("rename %s %s 0x%x\n", oldpath, newpath, flags);
	return fs->op.rename(oldpath, newpath, flags);
}

int fuse_fs_link(struct fuse_fs *fs, const char *oldpath, const char *newpath)
{
	enter(fs);
	if (!fs->op.link)
		return -ENOSYS;
	DEBUG_LINE("link %s %s\n", oldpath, newpath);
	return fs->op.link(oldpath, newpath);
}

// Like chown and truncate below, it takes an fi that may be null when the file is not open.
int fuse_fs_chmod(struct fuse_fs *fs, const char *path, mode_t mode, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.chmod)
		return -ENOSYS;
	DEBUG_LINE("chmod[%s] %s %llo\n", HandleText(fi).c_str(), path, static_cast<unsigned long long>(mode));
	return fs->op.chmod(path, mode, fi);
}

int fuse_fs_chown(struct fuse_fs *fs, const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.chown)
		return -ENOSYS;
	DEBUG_LINE("chown[%s] %s %lu %lu\n", HandleText(fi).c_str(), path, static_cast<unsigned long>(uid),
		   static_cast<unsigned long>(gid));
	return fs->op.chown(path, uid, gid, fi);
}

int fuse_fs_truncate(struct fuse_fs *fs, const char *path, off_t size, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.truncate)
		return -ENOSYS;
	DEBUG_LINE("truncate[%s] %llu\n", HandleText(fi).c_str(), static_cast<unsigned long long>(size));
	return fs->op.truncate(path, size, fi);
}

// A file system that keeps no state per open file can leave the slot out: opening then succeeds
// and fi->fh stays as the caller set it.
int fuse_fs_open(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.open)
		return 0;
	DEBUG_LINE("open flags: 0x%x %s\n", static_cast<unsigned>(fi->flags), path);
	const int res = fs->op.open(path, fi);
	// Traced again only on success, because the file system sets fi->fh during the call.
	if (res == 0)
		DEBUG_LINE("   open[%llu] flags: 0x%x %s\n", fhOf(fi), static_cast<unsigned>(fi->flags), path);
	return res;
}

// Returns 0 or -errno, with the data in *bufp, which passes to the caller to free. A layer with
// only a flat read gets a one-buffer vector built for it; if both slots are set, read_buf is used.
int fuse_fs_read_buf(struct fuse_fs *fs, const char *path, struct fuse_data_bufvec **bufp, size_t size, off_t off,
		     struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.read && !fs->op.read_buf)
		return -ENOSYS;
	DEBUG_LINE("read[%llu] %zu bytes from %llu flags: 0x%x\n", fhOf(fi), size, static_cast<unsigned long long>(off),
		   static_cast<unsigned>(fi->flags));
	int res;
	if (fs->op.read_buf) {
		res = fs->op.read_buf(path, bufp, size, off, fi);
	} else {
		auto *bufv = static_cast<fuse_data_bufvec *>(std::calloc(1, sizeof(fuse_data_bufvec)));
		// Asking for at least one byte makes a null result mean failure only, even for a read of
		// size 0.
		void *mem = bufv ? std::malloc(size ? size : 1) : nullptr;
		if (!mem) {
			// Reached when either allocation failed; freeing a null bufv is harmless.
			std::free(bufv);
			return -ENOMEM;
		}
		bufv->count = 1;
		bufv->buf[0].mem = mem;
		bufv->buf[0].size = size;
		bufv->buf[0].mem_size = size;
		// The buffer is memory, not a descriptor, so fd is set to an invalid value.
		bufv->buf[0].fd = -1;
		*bufp = bufv;
		// *bufp is set before this call, so when the read fails the caller still receives the
		// vector and has to free it.
		res = fs->op.read(path, static_cast<char *>(mem), size, off, fi);
		if (res < 0)
			return res;
		// a read that claims more than it was given keeps the buffer's size
		if (static_cast<size_t>(res) <= size)
			bufv->buf[0].size = static_cast<size_t>(res);
		else
			fuse_log(FUSE_LOG_ERR, "fuse: read too many bytes\n");
		// The byte count now lives in the buffer. A read of 4096 that returns 1000 leaves
		// buf[0].size at 1000 and the result at 0, matching what read_buf reports.
		res = 0;
	}
	if (res == 0) {
		// read_buf may succeed without setting a vector, which counts as 0 bytes.
		const uint64_t got = *bufp ? fuse_buf_size(*bufp) : 0;
		DEBUG_LINE("   read[%llu] %zu bytes from %llu\n", fhOf(fi), static_cast<size_t>(got),
			   static_cast<unsigned long long>(off));
		if (got > size)
			fuse_log(FUSE_LOG_ERR, "fuse: read too many bytes\n");
	}
	return res;
}

// The reverse of fuse_fs_read_buf: it fills the caller's flat buffer and returns the byte count or
// -errno. When read_buf is set its vector is copied over, otherwise read writes into buf directly.
int fuse_fs_read(struct fuse_fs *fs, const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.read && !fs->op.read_buf)
		return -ENOSYS;
	DEBUG_LINE("read[%llu] %zu bytes from %llu flags: 0x%x\n", fhOf(fi), size, static_cast<unsigned long long>(off),
		   static_cast<unsigned>(fi->flags));
	int res;
	if (fs->op.read_buf) {
		fuse_data_bufvec *got = nullptr;
		res = fs->op.read_buf(path, &got, size, off, fi);
		// A success without a vector stays 0, which the caller sees as end of file.
		if (res == 0 && got) {
			// The caller's buffer is described as a vector of one, so fuse_buf_copy can fill it
			// from memory or descriptors and stops at size bytes.
			fuse_data_bufvec dst{};
			dst.count = 1;
			dst.buf[0].mem = buf;
			dst.buf[0].size = size;
			dst.buf[0].fd = -1;
			const ssize_t copied = fuse_buf_copy(&dst, got, 0);
			// A failed copy gives a negative errno, which is passed on as the result.
			res = static_cast<int>(copied);
		}
		// Done on failure too, since read_buf may have set a vector before it failed.
		releaseBufvec(got);
	} else {
		res = fs->op.read(path, buf, size, off, fi);
	}
	if (res >= 0)
		DEBUG_LINE("   read[%llu] %u bytes from %llu\n", fhOf(fi), static_cast<unsigned>(res),
			   static_cast<unsigned long long>(off));
	if (res >= 0 && static_cast<size_t>(res) > size)
		fuse_log(FUSE_LOG_ERR, "fuse: read too many bytes\n");
	return res;
}

// Takes data as a vector and returns the bytes written or -errno. write_buf gets the vector as it
// is; for a layer with only write, the data is first brought into one block of memory if it is not
// there already.
int fuse_fs_write_buf(struct fuse_fs *fs, const char *path, struct fuse_data_bufvec *buf, off_t off,
		      struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.write_buf && !fs->op.write)
		return -ENOSYS;
	// The total and the single-buffer shortcut below ignore the vector's cursor, so a partly
	// consumed vector would write the wrong bytes.
	if (buf->idx != 0 || buf->off != 0)
		fatalError("buf->idx == 0 && buf->off == 0");
	// Measured before the call, because consuming the vector moves its cursor and the result is
	// compared with this total later.
	const uint64_t total = fuse_buf_size(buf);
	DEBUG_LINE("write%s[%llu] %zu bytes to %llu flags: 0x%x\n", fi->writepage ? "page" : "", fhOf(fi),
		   static_cast<size_t>(total), static_cast<unsigned long long>(off), static_cast<unsigned>(fi->flags));
	int res;
	if (fs->op.write_buf) {
		res = fs->op.write_buf(path, buf, off, fi);
	} else if (buf->count == 1 && !(buf->buf[0].flags & FUSE_BUF_IS_FD)) {
		// One buffer in memory is already what write wants, so it is passed without a copy.
		res = fs->op.write(path, static_cast<const char *>(buf->buf[0].mem), buf->buf[0].size, off, fi);
	} else {
		// Several buffers or a descriptor have to be gathered first. The owning pointer frees the
		// block on each way out, including the early returns.
		std::unique_ptr<char, decltype(&std::free)> mem(static_cast<char *>(std::malloc(total ? total : 1)),
								&std::free);
		if (!mem)
			return -ENOMEM;
		fuse_data_bufvec dst{};
		dst.count = 1;
		dst.buf[0].mem = mem.get();
		dst.buf[0].size = total;
		dst.buf[0].fd = -1;
		const ssize_t copied = fuse_buf_copy(&dst, buf, 0);
		// With an error or nothing to write, the file system is not called.
		if (copied <= 0)
			return static_cast<int>(copied);
		// Passes the number of bytes really copied, which can be less than total if a descriptor
		// ran short.
		res = fs->op.write(path, mem.get(), static_cast<size_t>(copied), off, fi);
	}
	if (res >= 0) {
		DEBUG_LINE("   write%s[%llu] %u bytes to %llu\n", fi->writepage ? "page" : "", fhOf(fi),
			   static_cast<unsigned>(res), static_cast<unsigned long long>(off));
		if (static_cast<uint64_t>(res) > total)
			fuse_log(FUSE_LOG_ERR, "fuse: wrote too many bytes\n");
	}
	return res;
}

// Wraps the flat buffer in a vector of one and lets fuse_fs_write_buf choose the slot, so both
// write calls follow the same rules. The data is not copied here.
int fuse_fs_write(struct fuse_fs *fs, const char *path, const char *buf, size_t size, off_t off,
		  struct fuse_open_info *fi)
{
	// Starts zeroed, which gives the cursor at the start that fuse_fs_write_buf insists on.
	fuse_data_bufvec bufv{};
	bufv.count = 1;
	bufv.buf[0].size = size;
	bufv.buf[0].mem = const_cast<char *>(buf);
	bufv.buf[0].fd = -1;
	return fuse_fs_write_buf(fs, path, &bufv, off, fi);
}

int fuse_fs_statfs(struct fuse_fs *fs, const char *path, struct statvfs *buf)
{
	enter(fs);
	if (!fs->op.statfs) {
		// A file system without statfs still answers, so that programs asking for the block size
		// or name length do not fail. The remaining fields are left as the caller set them.
		buf->f_bsize = 512;
		buf->f_namemax = 255;
		return 0;
	}
	DEBUG_LINE("statfs %s\n", path);
	return fs->op.statfs(path, buf);
}

int fuse_fs_statfs_darwin(struct fuse_fs *fs, const char *path, struct statfs *buf)
{
	enter(fs);
	if (!fs->op.statfs) {
		// Only the block size is given here; this record has no f_namemax field to fill.
		buf->f_bsize = 512;
		return 0;
	}
	DEBUG_LINE("statfs (Darwin) %s\n", path);
	return slotAs<DarwinStatfs>(fs->op.statfs)(path, buf);
}

// Comes with each close of a descriptor, so one open file may see it several times, unlike
// release.
int fuse_fs_flush(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.flush)
		return -ENOSYS;
	DEBUG_LINE("flush[%llu]\n", fhOf(fi));
	return fs->op.flush(path, fi);
}

// With no slot there is nothing to clean up, so the answer is success rather than -ENOSYS.
// fi->flush in the trace shows that a flush is asked for along with the release.
int fuse_fs_release(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.release)
		return 0;
	DEBUG_LINE("release%s[%llu] flags: 0x%x\n", fi->flush ? "+flush" : "", fhOf(fi),
		   static_cast<unsigned>(fi->flags));
	return fs->op.release(path, fi);
}

// A nonzero datasync asks for the data only, without metadata that is not needed to read it back.
int fuse_fs_fsync(struct fuse_fs *fs, const char *path, int datasync, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.fsync)
		return -ENOSYS;
	DEBUG_LINE("fsync[%llu] datasync: %i\n", fhOf(fi), datasync);
	return fs->op.fsync(path, datasync, fi);
}

// flags carry the create-only or replace-only choice and are left to the file system to enforce.
int fuse_fs_setxattr(struct fuse_fs *fs, const char *path, const char *name, const char *value, size_t size,
		     int flags)
{
	enter(fs);
	if (!fs->op.setxattr)
		return -ENOSYS;
	DEBUG_LINE("setxattr %s %s %lu 0x%x\n", path, name, static_cast<unsigned long>(size),
		   static_cast<unsigned>(flags));
	return fs->op.setxattr(path, name, value, size, flags);
}

int fuse_fs_setxattr_darwin(struct fuse_fs *fs, const char *path, const char *name, const char *value,
			    size_t size, int flags, uint32_t position)
{
	enter(fs);
	if (!fs->op.setxattr)
		return -ENOSYS;
	DEBUG_LINE("setxattr (Darwin) %s %s %lu 0x%x %u\n", path, name, static_cast<unsigned long>(size),
		   static_cast<unsigned>(flags), position);
	// The Darwin function takes position as one more argument than the slot's declared type, so it
	// must be called through the cast.
	return slotAs<DarwinSetxattr>(fs->op.setxattr)(path, name, value, size, flags, position);
}

// A size of 0 asks how long the value is. Otherwise the result is the number of bytes stored, or
// -ERANGE if the value does not fit.
int fuse_fs_getxattr(struct fuse_fs *fs, const char *path, const char *name, char *value, size_t size)
{
	enter(fs);
	if (!fs->op.getxattr)
		return -ENOSYS;
	DEBUG_LINE("getxattr %s %s %lu\n", path, name, static_cast<unsigned long>(size));
	return fs->op.getxattr(path, name, value, size);
}

int fuse_fs_getxattr_darwin(struct fuse_fs *fs, const char *path, const char *name, char *value, size_t size,
			    uint32_t position)
{
	enter(fs);
	if (!fs->op.getxattr)
		return -ENOSYS;
	DEBUG_LINE("getxattr (Darwin) %s %s %lu %u\n", path, name, static_cast<unsigned long>(size), position);
	// Cast for the same reason as in fuse_fs_setxattr_darwin.
	return slotAs<DarwinGetxattr>(fs->op.getxattr)(path, name, value, size, position);
}

// The list is made of names each ended by a null byte. As with getxattr, a size of 0 asks only for
// the length.
int fuse_fs_listxattr(struct fuse_fs *fs, const char *path, char *list, size_t size)
{
	enter(fs);
	if (!fs->op.listxattr)
		return -ENOSYS;
	DEBUG_LINE("listxattr %s %lu\n", path, static_cast<unsigned long>(size));
	return fs->op.listxattr(path, list, size);
}

int fuse_fs_removexattr(struct fuse_fs *fs, const char *path, const char *name)
{
	enter(fs);
	if (!fs->op.removexattr)
		return -ENOSYS;
	DEBUG_LINE("removexattr %s %s\n", path, name);
	return fs->op.removexattr(path, name);
}

// Optional in the same way as open: with no slot the directory opens and fi->fh keeps the caller's
// value.
int fuse_fs_opendir(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.opendir)
		return 0;
	DEBUG_LINE("opendir flags: 0x%x %s\n", static_cast<unsigned>(fi->flags), path);
	const int res = fs->op.opendir(path, fi);
	if (res == 0)
		DEBUG_LINE("   opendir[%llu] flags: 0x%x %s\n", fhOf(fi), static_cast<unsigned>(fi->flags), path);
	return res;
}

// buf is opaque to the layer, which must hand it back to filler with each entry. A module may pass
// a filler and buf of its own to change names on the way.
int fuse_fs_readdir(struct fuse_fs *fs, const char *path, void *buf, fuse_fill_dir_fn filler, off_t off,
		    struct fuse_open_info *fi, enum fuse_readdir_flags flags)
{
	enter(fs);
	if (!fs->op.readdir)
		return -ENOSYS;
	DEBUG_LINE("readdir%s[%llu] from %llu\n", (flags & FUSE_READDIR_PLUS) ? "plus" : "", fhOf(fi),
		   static_cast<unsigned long long>(off));
	return fs->op.readdir(path, buf, filler, off, fi, flags);
}

int fuse_fs_readdir_darwin(struct fuse_fs *fs, const char *path, void *buf, fuse_fill_dir_fn filler, off_t off,
			   struct fuse_open_info *fi, enum fuse_readdir_flags flags)
{
	enter(fs);
	if (!fs->op.readdir)
		return -ENOSYS;
	DEBUG_LINE("readdir%s[%llu] (Darwin) from %llu\n", (flags & FUSE_READDIR_PLUS) ? "plus" : "", fhOf(fi),
		   static_cast<unsigned long long>(off));
	// the filler's record is the Darwin one on both sides of this call
	return fs->op.readdir(path, buf, filler, off, fi, flags);
}

// Succeeds without a slot, as release does, since closing a directory has nothing to report then.
int fuse_fs_releasedir(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.releasedir)
		return 0;
	DEBUG_LINE("releasedir[%llu] flags: 0x%x\n", fhOf(fi), static_cast<unsigned>(fi->flags));
	return fs->op.releasedir(path, fi);
}

// Follows fuse_fs_fsync, but for a directory's own contents.
int fuse_fs_fsyncdir(struct fuse_fs *fs, const char *path, int datasync, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.fsyncdir)
		return -ENOSYS;
	DEBUG_LINE("fsyncdir[%llu] datasync: %i\n", fhOf(fi), datasync);
	return fs->op.fsyncdir(path, datasync, fi);
}

// Drops connection features the layer has no slot for, then runs its init. It has to come before
// the path calls, because init may replace the user data they see.
void *fuse_fs_init(struct fuse_fs *fs, struct fuse_conn_caps *conn, struct fuse_fs_config *cfg)
{
	enter(fs);
	// Spliced requests arrive as descriptors, which only write_buf can take without first copying
	// them into memory.
	if (!fs->op.write_buf)
		fuse_unset_feature_flag(conn, CAP_SPLICE_READ);
	// With the feature off the kernel handles these locks itself, so they work locally instead of
	// failing with -ENOSYS. The same goes for flock below.
	if (!fs->op.lock)
		fuse_unset_feature_flag(conn, CAP_POSIX_LOCKS);
	if (!fs->op.flock)
		fuse_unset_feature_flag(conn, CAP_FLOCK_LOCKS);
	// Set even when there is no init, so that fuse_fs_destroy will run the destroy slot later.
	fs->initialized = 1;
	if (!fs->op.init)
		return nullptr;
	// What init returns replaces the pointer given to fuse_fs_new, even if it is null. An init
	// that wants to keep the old data must return it.
	fs->user_data = fs->op.init(conn, cfg);
	return fs->user_data;
}

void fuse_fs_destroy(struct fuse_fs *fs)
{
	// a destroy may rely on what init made; a mount that failed never ran it
	if (!fs->initialized && !fs->builtin_module)
		return;
	// The destroy slot may read the context, so the data is set there as well as passed as the
	// argument.
	enter(fs);
	if (fs->op.destroy)
		fs->op.destroy(fs->user_data);
}

// mask holds the R_OK, W_OK and X_OK bits being asked about, or F_OK for mere existence.
int fuse_fs_access(struct fuse_fs *fs, const char *path, int mask)
{
	enter(fs);
	if (!fs->op.access)
		return -ENOSYS;
	DEBUG_LINE("access %s 0%o\n", path, static_cast<unsigned>(mask));
	return fs->op.access(path, mask);
}

// Creates and opens in one step. With the slot empty, any fallback such as mknod followed by open
// is up to the caller.
int fuse_fs_create(struct fuse_fs *fs, const char *path, mode_t mode, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.create)
		return -ENOSYS;
	DEBUG_LINE("create flags: 0x%x %s 0%o umask=0%03o\n", static_cast<unsigned>(fi->flags), path,
		   static_cast<unsigned>(mode), static_cast<unsigned>(callContext().umask));
	const int res = fs->op.create(path, mode, fi);
	// The handle is known only now, as in fuse_fs_open.
	if (res == 0)
		DEBUG_LINE("   create[%llu] flags: 0x%x %s\n", fhOf(fi), static_cast<unsigned>(fi->flags), path);
	return res;
}

// For F_GETLK the file system writes its answer into lock, so the record is both input and output.
int fuse_fs_lock(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi, int cmd, struct flock *lock)
{
	enter(fs);
	if (!fs->op.lock)
		return -ENOSYS;
	DEBUG_LINE("lock[%llu] %s %s start: %llu len: %llu pid: %llu\n", fhOf(fi), lockCommandName(cmd),
		   lockTypeName(lock->l_type), static_cast<unsigned long long>(lock->l_start),
		   static_cast<unsigned long long>(lock->l_len), static_cast<unsigned long long>(lock->l_pid));
	return fs->op.lock(path, fi, cmd, lock);
}

// tv[0] is the access time and tv[1] the modification time. The nanosecond fields may hold
// UTIME_NOW or UTIME_OMIT, which are passed on for the file system to act on.
int fuse_fs_utimens(struct fuse_fs *fs, const char *path, const struct timespec tv[2], struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.utimens)
		return -ENOSYS;
	DEBUG_LINE("utimens[%s] %s %li.%09lu %li.%09lu\n", HandleText(fi).c_str(), path,
		   static_cast<long>(tv[0].tv_sec), static_cast<unsigned long>(tv[0].tv_nsec),
		   static_cast<long>(tv[1].tv_sec), static_cast<unsigned long>(tv[1].tv_nsec));
	return slotAs<PlainUtimens>(fs->op.utimens)(path, tv, fi);
}

// Takes three times instead of two. A plain layer would read only the first two, so the array
// length must match the form of the layer.
int fuse_fs_utimens_darwin(struct fuse_fs *fs, const char *path, const struct timespec tv[3],
			   struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.utimens)
		return -ENOSYS;
	DEBUG_LINE("utimens[%s] (Darwin) %s %li.%09lu %li.%09lu %li.%09lu\n", HandleText(fi).c_str(), path,
		   static_cast<long>(tv[0].tv_sec), static_cast<unsigned long>(tv[0].tv_nsec),
		   static_cast<long>(tv[1].tv_sec), static_cast<unsigned long>(tv[1].tv_nsec),
		   static_cast<long>(tv[2].tv_sec), static_cast<unsigned long>(tv[2].tv_nsec));
	return slotAs<DarwinUtimens>(fs->op.utimens)(path, tv, fi);
}

// idx is both input and output: it holds the block index within the file and receives the block on
// the device.
int fuse_fs_bmap(struct fuse_fs *fs, const char *path, size_t blocksize, uint64_t *idx)
{
	enter(fs);
	if (!fs->op.bmap)
		return -ENOSYS;
	DEBUG_LINE("bmap %s blocksize: %lu index: %llu\n", path, static_cast<unsigned long>(blocksize),
		   static_cast<unsigned long long>(*idx));
	return fs->op.bmap(path, blocksize, idx);
}

// arg and data go through untouched; the meaning of data depends on cmd, whose encoding gives its
// direction and size.
int fuse_fs_ioctl(struct fuse_fs *fs, const char *path, unsigned int cmd, void *arg, struct fuse_open_info *fi,
		  unsigned int flags, void *data)
{
	enter(fs);
	if (!fs->op.ioctl)
		return -ENOSYS;
	DEBUG_LINE("ioctl[%llu] 0x%x flags: 0x%x\n", fhOf(fi), cmd, flags);
	return fs->op.ioctl(path, cmd, arg, fi, flags, data);
}

// On entry to the slot, ownership of ph passes to the file system, which keeps it to signal
// readiness later and then destroys it.
int fuse_fs_poll(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi, struct fuse_poll_handle *ph,
		 unsigned *reventsp)
{
	enter(fs);
	if (!fs->op.poll) {
		// nobody takes the handle over: it would be lost
		fuse_pollhandle_destroy(ph);
		return -ENOSYS;
	}
	DEBUG_LINE("poll[%llu] ph: %p, events 0x%x\n", fhOf(fi), static_cast<void *>(ph), fi->poll_events);
	const int res = fs->op.poll(path, fi, ph, reventsp);
	// *reventsp is read only after success, since a failing poll need not have set it.
	if (res == 0)
		DEBUG_LINE("   poll[%llu] revents: 0x%x\n", fhOf(fi), *reventsp);
	return res;
}

int fuse_fs_flock(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi, int op)
{
	enter(fs);
	if (!fs->op.flock)
		return -ENOSYS;
	// The non-blocking bit is removed only to find the name: LOCK_EX|LOCK_NB gives LOCK_EX, and
	// the trace adds the bit back. The file system receives op whole.
	const int kind = op & ~LOCK_NB;
	const char *name = kind == LOCK_SH ? "LOCK_SH" : kind == LOCK_EX ? "LOCK_EX" : kind == LOCK_UN ? "LOCK_UN" : "???";
	DEBUG_LINE("lock[%llu] %s%s\n", fhOf(fi), name, (op & LOCK_NB) ? "|LOCK_NB" : "");
	return fs->op.flock(path, fi, op);
}

// mode 0 is a plain reservation; other modes, such as punching a hole, are passed on unchecked.
int fuse_fs_fallocate(struct fuse_fs *fs, const char *path, int mode, off_t offset, off_t length,
		      struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.fallocate)
		return -ENOSYS;
	DEBUG_LINE("fallocate %s mode %x, offset: %llu, length: %llu\n", path, static_cast<unsigned>(mode),
		   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
	return fs->op.fallocate(path, mode, offset, length, fi);
}

// Returns the bytes copied, possibly fewer than len, or -errno. Both files are in this layer, so
// one call to enter is enough.
ssize_t fuse_fs_copy_file_range(struct fuse_fs *fs, const char *path_in, struct fuse_open_info *fi_in,
				off_t off_in, const char *path_out, struct fuse_open_info *fi_out, off_t off_out,
				size_t len, int flags)
{
	enter(fs);
	if (!fs->op.copy_file_range)
		return -ENOSYS;
	DEBUG_LINE("copy_file_range from %s:%llu to %s:%llu, length: %llu\n", path_in,
		   static_cast<unsigned long long>(off_in), path_out, static_cast<unsigned long long>(off_out),
		   static_cast<unsigned long long>(len));
	return fs->op.copy_file_range(path_in, fi_in, off_in, path_out, fi_out, off_out, len, flags);
}

// The result is the new offset, with errors as negative values in the same type, so callers must
// test for less than 0 before using it.
off_t fuse_fs_lseek(struct fuse_fs *fs, const char *path, off_t off, int whence, struct fuse_open_info *fi)
{
	enter(fs);
	if (!fs->op.lseek)
		return -ENOSYS;
	DEBUG_LINE("lseek[%s] %llu %d\n", HandleText(fi).c_str(), static_cast<unsigned long long>(off), whence);
	return fs->op.lseek(path, off, whence, fi);
}

// Exists only for Darwin layers, so its slot needs no cast.
int fuse_fs_chflags_darwin(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi, uint32_t flags)
{
	enter(fs);
	if (!fs->op.chflags)
		return -ENOSYS;
	DEBUG_LINE("chflags[%s] (Darwin) %s %u\n", HandleText(fi).c_str(), path, flags);
	return fs->op.chflags(path, fi, flags);
}

// Acts on the whole volume, which is why there is no path among the arguments.
int fuse_fs_setvolname_darwin(struct fuse_fs *fs, const char *name)
{
	enter(fs);
	if (!fs->op.setvolname)
		return -ENOSYS;
	DEBUG_LINE("setvolname (Darwin) %s\n", name);
	return fs->op.setvolname(name);
}

// A notification rather than a request, so a layer that does not listen for it answers success.
int fuse_fs_monitor_darwin(struct fuse_fs *fs, const char *path, uint32_t value)
{
	enter(fs);
	if (!fs->op.monitor)
		return 0;
	DEBUG_LINE("monitor (Darwin) %s %u\n", path, value);
	return fs->op.monitor(path, value);
}

} // extern "C"
