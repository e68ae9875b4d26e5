// The subdir module: every path the file system sees is prefixed with a
// directory of it, so one subtree is served as the whole volume.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FsLayer.h"
#include "ModuleRegistry.h"
#include "StackedOperations.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3 {
namespace {

// Builds a layer that rewrites path arguments and hands the call to the one layer below. The
// factory parses the options into a SubdirData, normalises the prefix and fills the operation
// table; the data then lives until subDestroy frees it. At request time a wrapper takes the data
// from the call context, builds a Mapped copy of the path and returns what the matching fuse_fs_
// call answers. Reading a link does more: with rellinks set, an absolute target inside the prefix
// becomes relative. If a mapped path cannot be allocated, the request ends with -ENOMEM before it
// reaches the layer below.
struct SubdirData {
	char *base; // the prefix, ending in "/" unless empty
	int32_t base_len;
	int32_t rellinks;
	fuse_fs *next;
};

constexpr int kKeyHelp = 0;

// The two rellinks spellings write 1 or 0 into the same field, so the later one on the command
// line wins; without either, the zeroed struct leaves it off.
const fuse_opt_template kSubdirOptions[] = {
	FUSE_OPT_KEY("-h", kKeyHelp),
	FUSE_OPT_KEY("--help", kKeyHelp),
	{"subdir=%s", offsetof(SubdirData, base), 0},
	{"rellinks", offsetof(SubdirData, rellinks), 1},
	{"norellinks", offsetof(SubdirData, rellinks), 0},
	FUSE_OPT_END,
};

// Reads the call context, so it needs a call in progress; subDestroy gets its pointer as an
// argument instead.
SubdirData *data()
{
	return static_cast<SubdirData *>(callContext().user_data);
}

// The path below: base followed by path without its leading "/"; "." when
// both are empty. Null (no path) passes as null.
class Mapped {
public:
	explicit Mapped(const char *path)
	{
		if (!path)
			return;
		const SubdirData *d = data();
		const char *rest = path[0] == '/' ? path + 1 : path;
		// An example: base "sub/" (base_len 4) and path "/a/b" give rest "a/b", len 7 and the text
		// "sub/a/b".
		const size_t len = static_cast<size_t>(d->base_len) + std::strlen(rest);
		// One extra byte is for the NUL, the other for the case where base and rest are both
		// empty: len is 0 then, yet "." and its NUL need two bytes.
		text_ = static_cast<char *>(std::malloc(len + 2));
		if (!text_) {
			// text_ is null here just as it is for a null path, so this flag is what tells a
			// failed allocation from a request without a path.
			failed_ = true;
			return;
		}
		std::memcpy(text_, d->base, static_cast<size_t>(d->base_len));
		std::strcpy(text_ + d->base_len, rest);
		if (text_[0] == '\0')
			std::strcpy(text_, ".");
	}
	~Mapped() { std::free(text_); }
	// The object owns text_; a copy would free the same buffer twice.
	Mapped(const Mapped &) = delete;
	Mapped &operator=(const Mapped &) = delete;

	bool failed() const { return failed_; }
	const char *c_str() const { return text_; }

private:
	char *text_ = nullptr;
	bool failed_ = false;
};

// Declares the mapped path in the wrapper's own scope, so its text stays alive until the layer
// call has returned. It expands to several statements and may return from the enclosing function,
// so it belongs at the top level of a function body whose return type can carry -ENOMEM.
#define MAP(var, path)                                                                                        \
	Mapped var(path);                                                                                     \
	if (var.failed())                                                                                     \
		return -ENOMEM;

bool isSeparator(char c)
{
	return c == '/';
}

// Makes an absolute link inside the base relative to the link's own place.
void makeRelative(char *link, size_t size, const char *path, size_t baseLen)
{
	const char *c = link;
	const char *p = path;
	for (;;) {
		// Runs of separators are skipped on both sides, so "/a//b" and "/a/b" match component by
		// component.
		while (isSeparator(*c))
			c++;
		while (isSeparator(*p))
			p++;
		const char *ce = c;
		const char *pe = p;
		while (*ce && !isSeparator(*ce))
			ce++;
		while (*pe && !isSeparator(*pe))
			pe++;
		// Whole components are compared, length first, so "ab" does not match "abc". The loop also
		// ends when either string has run out; c and p then stand at the start of the first parts
		// that differ.
		if (ce == c || pe == p || ce - c != pe - p || std::strncmp(c, p, static_cast<size_t>(ce - c)) != 0)
			break;
		c = ce;
		p = pe;
	}
	// The common part must cover the whole base, or the target lies outside it and stays absolute.
	// With base "/base/" (baseLen 6), "/other/x" parts at offset 1 and is left alone.
	if (static_cast<size_t>(c - link) < baseLen)
		return;
	// Counts what is left of the link's own path, its name included. Zero means that the target is
	// the link itself or lies beneath it, and the text is left as it is.
	size_t components = 0;
	for (const char *s = p; *s;) {
		while (isSeparator(*s))
			s++;
		if (!*s)
			break;
		components++;
		while (*s && !isSeparator(*s))
			s++;
	}
	if (components == 0)
		return;
	// The link's own name is no directory to climb out of. For link "/base/x/y" read at
	// "/base/d/e", the remainders are "x/y" and "d/e": two components, so one step up and the
	// result "../x/y".
	const size_t up = components - 1;
	const size_t restLen = std::strlen(c);
	// A buffer without enough room keeps the absolute target rather than a truncated one.
	if (size < restLen + 3 * up + 2)
		return;
	// The target is the directory that holds the link; without this case the result would be an
	// empty string.
	if (up == 0 && restLen == 0) {
		std::memcpy(link, ".", 2);
		return;
	}
	// the rest moves right to make room for the "../" in front
	std::memmove(link + 3 * up, c, restLen + 1);
	// Copies three bytes without a NUL, since the remainder already stands right behind the last
	// "../".
	for (size_t i = 0; i < up; i++)
		std::memcpy(link + 3 * i, "../", 3);
}

int subGetattr(const char *path, struct stat *st, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_getattr(data()->next, m.c_str(), st, fi);
}

int subGetattrDarwin(const char *path, fuse_darwin_attr_record *st, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_getattr_darwin(data()->next, m.c_str(), st, fi);
}

// This operation has a Darwin form alone, so its slot is filled the same way whatever the layer
// below runs with.
int subSetattr(const char *path, fuse_darwin_attr_record *attr, uint32_t to_set, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_setattr_darwin(data()->next, m.c_str(), attr, to_set, fi);
}

int subReadlink(const char *path, char *buf, size_t size)
{
	MAP(m, path);
	SubdirData *d = data();
	const int res = fuse_fs_readlink(d->next, m.c_str(), buf, size);
	// The target is text of the layer below, so it is compared with the mapped path, not with the
	// one the caller used. A relative base has no absolute form to compare with, and a missing
	// path gives no place to be relative to; both leave the target unchanged.
	if (res == 0 && d->rellinks && buf[0] == '/' && d->base[0] == '/' && m.c_str())
		makeRelative(buf, size, m.c_str(), static_cast<size_t>(d->base_len));
	return res;
}

int subMknod(const char *path, mode_t mode, dev_t rdev)
{
	MAP(m, path);
	return fuse_fs_mknod(data()->next, m.c_str(), mode, rdev);
}

int subMkdir(const char *path, mode_t mode)
{
	MAP(m, path);
	return fuse_fs_mkdir(data()->next, m.c_str(), mode);
}

int subUnlink(const char *path)
{
	MAP(m, path);
	return fuse_fs_unlink(data()->next, m.c_str());
}

int subRmdir(const char *path)
{
	MAP(m, path);
	return fuse_fs_rmdir(data()->next, m.c_str());
}

// The target is stored as given, without the prefix; the place of the new link is what gets
// mapped.
int subSymlink(const char *target, const char *path)
{
	MAP(m, path);
	return fuse_fs_symlink(data()->next, target, m.c_str());
}

// Both names need the prefix, since both are paths of the served tree; if the second cannot be
// mapped, the first is freed on return.
int subRename(const char *from, const char *to, unsigned int flags)
{
	MAP(a, from);
	MAP(b, to);
	return fuse_fs_rename(data()->next, a.c_str(), b.c_str(), flags);
}

int subLink(const char *from, const char *to)
{
	MAP(a, from);
	MAP(b, to);
	return fuse_fs_link(data()->next, a.c_str(), b.c_str());
}

int subChmod(const char *path, mode_t mode, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_chmod(data()->next, m.c_str(), mode, fi);
}

int subChown(const char *path, uid_t uid, gid_t gid, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_chown(data()->next, m.c_str(), uid, gid, fi);
}

int subTruncate(const char *path, off_t size, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_truncate(data()->next, m.c_str(), size, fi);
}

int subOpen(const char *path, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_open(data()->next, m.c_str(), fi);
}

int subStatfs(const char *path, struct statvfs *st)
{
	MAP(m, path);
	return fuse_fs_statfs(data()->next, m.c_str(), st);
}

int subStatfsDarwin(const char *path, struct statfs *st)
{
	MAP(m, path);
	return fuse_fs_statfs_darwin(data()->next, m.c_str(), st);
}

int subFlush(const char *path, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_flush(data()->next, m.c_str(), fi);
}

int subRelease(const char *path, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_release(data()->next, m.c_str(), fi);
}

int subFsync(const char *path, int datasync, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_fsync(data()->next, m.c_str(), datasync, fi);
}

int subSetxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
	MAP(m, path);
	return fuse_fs_setxattr(data()->next, m.c_str(), name, value, size, flags);
}

int subSetxattrDarwin(const char *path, const char *name, const char *value, size_t size, int flags,
		      uint32_t position)
{
	MAP(m, path);
	return fuse_fs_setxattr_darwin(data()->next, m.c_str(), name, value, size, flags, position);
}

int subGetxattr(const char *path, const char *name, char *value, size_t size)
{
	MAP(m, path);
	return fuse_fs_getxattr(data()->next, m.c_str(), name, value, size);
}

int subGetxattrDarwin(const char *path, const char *name, char *value, size_t size, uint32_t position)
{
	MAP(m, path);
	return fuse_fs_getxattr_darwin(data()->next, m.c_str(), name, value, size, position);
}

int subListxattr(const char *path, char *list, size_t size)
{
	MAP(m, path);
	return fuse_fs_listxattr(data()->next, m.c_str(), list, size);
}

int subRemovexattr(const char *path, const char *name)
{
	MAP(m, path);
	return fuse_fs_removexattr(data()->next, m.c_str(), name);
}

int subOpendir(const char *path, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_opendir(data()->next, m.c_str(), fi);
}

int subReaddir(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off, fuse_open_info *fi,
	       fuse_readdir_flags flags)
{
	MAP(m, path);
	return fuse_fs_readdir(data()->next, m.c_str(), buf, filler, off, fi, flags);
}

int subReaddirDarwin(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off, fuse_open_info *fi,
		     fuse_readdir_flags flags)
{
	MAP(m, path);
	return fuse_fs_readdir_darwin(data()->next, m.c_str(), buf, filler, off, fi, flags);
}

int subReleasedir(const char *path, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_releasedir(data()->next, m.c_str(), fi);
}

int subFsyncdir(const char *path, int datasync, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_fsyncdir(data()->next, m.c_str(), datasync, fi);
}

// Returns the module's data because FUSE takes the result of init as the user data of later calls;
// anything else would break data().
void *subInit(fuse_conn_caps *conn, fuse_fs_config *cfg)
{
	SubdirData *d = data();
	fuse_fs_init(d->next, conn, cfg);
	return d;
}

// The layer below is torn down first, while the pointer to it can still be read from d.
void subDestroy(void *user_data)
{
	auto *d = static_cast<SubdirData *>(user_data);
	fuse_fs_destroy(d->next);
	std::free(d->base);
	std::free(d);
}

int subAccess(const char *path, int mask)
{
	MAP(m, path);
	return fuse_fs_access(data()->next, m.c_str(), mask);
}

int subCreate(const char *path, mode_t mode, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_create(data()->next, m.c_str(), mode, fi);
}

int subLock(const char *path, fuse_open_info *fi, int cmd, struct flock *lock)
{
	MAP(m, path);
	return fuse_fs_lock(data()->next, m.c_str(), fi, cmd, lock);
}

int subUtimens(const char *path, const struct timespec tv[2], fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_utimens(data()->next, m.c_str(), tv, fi);
}

int subUtimensDarwin(const char *path, const struct timespec tv[3], fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_utimens_darwin(data()->next, m.c_str(), tv, fi);
}

int subBmap(const char *path, size_t blocksize, uint64_t *idx)
{
	MAP(m, path);
	return fuse_fs_bmap(data()->next, m.c_str(), blocksize, idx);
}

int subWriteBuf(const char *path, fuse_data_bufvec *buf, off_t off, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_write_buf(data()->next, m.c_str(), buf, off, fi);
}

int subReadBuf(const char *path, fuse_data_bufvec **bufp, size_t size, off_t off, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_read_buf(data()->next, m.c_str(), bufp, size, off, fi);
}

int subFlock(const char *path, fuse_open_info *fi, int op)
{
	MAP(m, path);
	return fuse_fs_flock(data()->next, m.c_str(), fi, op);
}

off_t subLseek(const char *path, off_t off, int whence, fuse_open_info *fi)
{
	MAP(m, path);
	return fuse_fs_lseek(data()->next, m.c_str(), off, whence, fi);
}

int subChflags(const char *path, fuse_open_info *fi, uint32_t flags)
{
	MAP(m, path);
	return fuse_fs_chflags_darwin(data()->next, m.c_str(), fi, flags);
}

// A volume name is not a path and goes down without the prefix.
int subSetvolname(const char *name)
{
	return fuse_fs_setvolname_darwin(data()->next, name);
}

// The result of the layer call is not used; once the path is mapped, the answer is 0.
int subMonitor(const char *path, uint32_t value)
{
	MAP(m, path);
	fuse_fs_monitor_darwin(data()->next, m.c_str(), value);
	return 0;
}

// Returning -1 for the help key makes option parsing fail, and the factory with it; 1 keeps an
// argument this module does not know for others.
int subdirOption(void *, const char *, int key, fuse_arg_vector *)
{
	if (key == kKeyHelp) {
		std::printf("    -o subdir=DIR\t    prepend this directory to all paths (mandatory)\n"
			    "    -o [no]rellinks\t    transform absolute symlinks to relative\n");
		return -1;
	}
	return 1;
}

fuse_fs *subdirFactory(fuse_arg_vector *args, fuse_fs *next[])
{
	auto *d = static_cast<SubdirData *>(std::calloc(1, sizeof(SubdirData)));
	if (!d) {
		fuse_log(FUSE_LOG_ERR, "fuse-subdir: memory allocation failed\n");
		return nullptr;
	}
	// Frees the module's own data and leaves next alone. It works at any step, since the zeroed
	// struct has a null base until the option is parsed.
	auto fail = [&]() -> fuse_fs * {
		std::free(d->base);
		std::free(d);
		return nullptr;
	};
	if (fuse_opt_parse(args, d, kSubdirOptions, subdirOption) == -1)
		return fail();
	// The array ends with a null entry, so one layer means that the first is set and the second is
	// null.
	if (!next[0] || next[1]) {
		fuse_log(FUSE_LOG_ERR, "fuse-subdir: exactly one next filesystem required\n");
		return fail();
	}
	if (!d->base) {
		fuse_log(FUSE_LOG_ERR, "fuse-subdir: missing 'subdir' option\n");
		return fail();
	}
	size_t len = std::strlen(d->base);
	// The slash lets Mapped join by plain concatenation. "sub" grows to 5 bytes and becomes "sub/"
	// with base_len 4; an empty prefix stays empty, as a slash there would turn it into the root
	// directory.
	if (len > 0 && d->base[len - 1] != '/') {
		char *slashed = static_cast<char *>(std::realloc(d->base, len + 2));
		if (!slashed) {
			fuse_log(FUSE_LOG_ERR, "fuse-subdir: memory allocation failed\n");
			// A failed realloc leaves the old block in place, so d->base is still valid for the
			// cleanup.
			return fail();
		}
		slashed[len++] = '/';
		slashed[len] = '\0';
		d->base = slashed;
	}
	d->base_len = static_cast<int32_t>(len);
	d->next = next[0];

	using Ops = fuse_path_operations;
	fuse_path_operations op{};
	op.setattr = subSetattr;
	op.readlink = subReadlink;
	op.mknod = subMknod;
	op.mkdir = subMkdir;
	op.unlink = subUnlink;
	op.rmdir = subRmdir;
	op.symlink = subSymlink;
	op.rename = subRename;
	op.link = subLink;
	op.chmod = subChmod;
	op.chown = subChown;
	op.truncate = subTruncate;
	op.open = subOpen;
	op.flush = subFlush;
	op.release = subRelease;
	op.fsync = subFsync;
	op.listxattr = subListxattr;
	op.removexattr = subRemovexattr;
	op.opendir = subOpendir;
	op.releasedir = subReleasedir;
	op.fsyncdir = subFsyncdir;
	op.init = subInit;
	op.destroy = subDestroy;
	op.access = subAccess;
	op.create = subCreate;
	op.lock = subLock;
	op.bmap = subBmap;
	op.write_buf = subWriteBuf;
	op.read_buf = subReadBuf;
	op.flock = subFlock;
	op.lseek = subLseek;
	op.chflags = subChflags;
	op.setvolname = subSetvolname;
	op.monitor = subMonitor;
	// A slot has room for one form, so the choice must agree with the extensions in use below: the
	// Darwin wrappers take other structures or extra arguments such as position.
	if (fuse_fs_darwin_extensions_enabled(d->next)) {
		op.getattr = slot<decltype(Ops::getattr)>(&subGetattrDarwin);
		op.statfs = slot<decltype(Ops::statfs)>(&subStatfsDarwin);
		op.setxattr = slot<decltype(Ops::setxattr)>(&subSetxattrDarwin);
		op.getxattr = slot<decltype(Ops::getxattr)>(&subGetxattrDarwin);
		// Both readdir wrappers have the same signature, so this one fits the slot without a cast.
		op.readdir = subReaddirDarwin;
		op.utimens = slot<decltype(Ops::utimens)>(&subUtimensDarwin);
	} else {
		op.getattr = subGetattr;
		op.statfs = subStatfs;
		op.setxattr = subSetxattr;
		op.getxattr = subGetxattr;
		op.readdir = subReaddir;
		op.utimens = subUtimens;
	}
	fuse_fs *fs = fuse_fs_new(&op, sizeof(op), d);
	if (!fs)
		return fail();
	fs->builtin_module = 1;
	return fs;
}

} // namespace

fuse_fs *subdirModuleFactory(fuse_arg_vector *args, fuse_fs *next[])
{
	return subdirFactory(args, next);
}

} // namespace orvelfs3

extern "C" {
// C linkage keeps the variable's name unmangled, so it can be looked up by that name.
fuse_module_factory_t fuse_module_subdir_factory = orvelfs3::subdirModuleFactory;
}
