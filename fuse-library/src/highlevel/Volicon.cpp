// The volicon module: the volume shows a custom icon. The icon file is read
// once and served read-only as "/.VolumeIcon.icns", and the root's Finder
// information always carries the custom-icon bit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FsLayer.h"
#include "ModuleRegistry.h"
#include "StackedOperations.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3 {
namespace {

// Adds one read-only file, held in memory, on top of the layer below and makes the root's Finder
// information announce it. The factory loads the icon and records owner and time before it builds
// the table, so requests for the icon are answered from VoliconData without file access.
// Operations first test the path: the icon gets a fixed or computed answer, other paths go below
// unchanged. Attribute calls on the root form a second special case, in which reading, writing,
// listing and removing have to agree that the Finder entry exists. The layer owns the data until
// viDestroy.
struct VoliconData {
	char *icon_path;
	char *icon_data;
	uint64_t icon_size;
	uid_t owner;
	time_t created;
	fuse_fs *next;
};

constexpr char kIconPath[] = "/.VolumeIcon.icns";
constexpr char kFinderInfo[] = "com.apple.FinderInfo";
constexpr size_t kFinderInfoSize = 32;
// 20 characters and the NUL make 21 bytes, the space the name takes in an attribute list.
constexpr size_t kFinderInfoEntry = sizeof(kFinderInfo); // the name and its NUL
// 4194304 bytes; an icon of exactly this size is still accepted.
constexpr uint64_t kIconLimit = 4 * 1024 * 1024;
// R_OK and the Darwin read-only access bits
constexpr int kReadMask = 4 | 0x200 | 0x8000 | 0x20000 | 0x80000;
constexpr int kKeyHelp = 0;

const fuse_opt_template kVoliconOptions[] = {
	FUSE_OPT_KEY("-h", kKeyHelp),
	FUSE_OPT_KEY("--help", kKeyHelp),
	{"iconpath=%s", offsetof(VoliconData, icon_path), 0},
	FUSE_OPT_END,
};

VoliconData *data()
{
	return static_cast<VoliconData *>(callContext().user_data);
}

// An exact comparison with the absolute path; a null path does not count as the icon.
bool isIcon(const char *path)
{
	return path && std::strcmp(path, kIconPath) == 0;
}

bool isRootFinderInfo(const char *path, const char *name)
{
	return path && name && std::strcmp(path, "/") == 0 && std::strcmp(name, kFinderInfo) == 0;
}

// A slot whose first argument is a path: the icon gets a fixed answer, other
// paths go below unchanged.
template <auto Wrapper, int IconAnswer> struct Guarded;
// Takes the argument types from the layer call itself, so the resulting function has that call's
// signature without the leading fuse_fs pointer.
template <class R, class... A, R (*Wrapper)(fuse_fs *, const char *, A...), int IconAnswer>
struct Guarded<Wrapper, IconAnswer> {
	static R call(const char *path, A... args)
	{
		if (isIcon(path))
			return IconAnswer;
		return Wrapper(data()->next, path, args...);
	}
};

// The default answer 0 suits calls such as flush and release, where the icon has nothing to do and
// success is right.
template <auto Wrapper, int IconAnswer = 0> constexpr auto guard = &Guarded<Wrapper, IconAnswer>::call;

int viGetattr(const char *path, struct stat *st, fuse_open_info *fi)
{
	VoliconData *d = data();
	if (!isIcon(path))
		return fuse_fs_getattr(d->next, path, st, fi);
	// Fields not set below stay zero, the group among them, so the icon belongs to group 0.
	std::memset(st, 0, sizeof(*st));
	// A regular file that everybody may read and nobody may write, in line with the refusals of
	// the other operations.
	st->st_mode = S_IFREG | 0444;
	st->st_nlink = 1;
	st->st_uid = d->owner;
	st->st_size = static_cast<off_t>(d->icon_size);
	st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = d->created;
	return 0;
}

// The same answer as viGetattr in the Darwin record, whose fields have other names; a change to
// one belongs in the other too.
int viGetattrDarwin(const char *path, fuse_darwin_attr_record *st, fuse_open_info *fi)
{
	VoliconData *d = data();
	if (!isIcon(path))
		return fuse_fs_getattr_darwin(d->next, path, st, fi);
	std::memset(st, 0, sizeof(*st));
	st->mode = S_IFREG | 0444;
	st->nlink = 1;
	st->uid = d->owner;
	st->size = d->icon_size;
	st->atime = st->mtime = st->ctime = d->created;
	return 0;
}

int viReadBuf(const char *path, fuse_data_bufvec **bufp, size_t size, off_t off, fuse_open_info *fi)
{
	VoliconData *d = data();
	if (!isIcon(path))
		return fuse_fs_read_buf(d->next, path, bufp, size, off, fi);
	// Stays 0 for an offset at or past the end, which reads as end of file. With 1000 bytes of
	// icon, a read of 100 at 950 gives 50 and one at 1000 gives none.
	size_t len = 0;
	// The sign is tested before the cast, since a negative offset would turn into a huge unsigned
	// one.
	if (off >= 0 && static_cast<uint64_t>(off) < d->icon_size)
		len = static_cast<size_t>(std::min<uint64_t>(size, d->icon_size - static_cast<uint64_t>(off)));
	auto *bufv = static_cast<fuse_data_bufvec *>(std::calloc(1, sizeof(fuse_data_bufvec)));
	// malloc(0) may return null, which would look like a lack of memory; asking for at least one
	// byte keeps an empty read a success.
	void *mem = bufv ? std::malloc(len ? len : 1) : nullptr;
	if (!mem) {
		// Covers both failures: bufv is null if the first allocation failed, and free accepts
		// that.
		std::free(bufv);
		return -ENOMEM;
	}
	// The reply gets its own copy because the receiver of a read_buf result frees its memory,
	// while icon_data must last for later reads.
	if (len)
		std::memcpy(mem, d->icon_data + off, len);
	bufv->count = 1;
	bufv->buf[0].mem = mem;
	bufv->buf[0].size = len;
	bufv->buf[0].mem_size = len;
	// Marks the buffer as memory rather than a file descriptor.
	bufv->buf[0].fd = -1;
	*bufp = bufv;
	return 0;
}

int viOpen(const char *path, fuse_open_info *fi)
{
	if (!isIcon(path))
		return fuse_fs_open(data()->next, path, fi);
	// Read-only access is the one mode granted; write-only and read-write opens are refused here,
	// before a write could be tried.
	return (fi->flags & O_ACCMODE) != O_RDONLY ? -EACCES : 0;
}

int viAccess(const char *path, int mask)
{
	if (!isIcon(path))
		return fuse_fs_access(data()->next, path, mask);
	// Any bit outside the read mask refuses the whole request: 4 alone passes, 4 | 2 does not, and
	// 0, a plain test for existence, passes.
	return (mask & ~kReadMask) ? -EACCES : 0;
}

// Both names are checked, so the icon can neither be moved away nor be replaced by another file.
int viRename(const char *from, const char *to, unsigned int flags)
{
	if (isIcon(from) || isIcon(to))
		return -EACCES;
	return fuse_fs_rename(data()->next, from, to, flags);
}

int viLink(const char *from, const char *to)
{
	if (isIcon(from) || isIcon(to))
		return -EACCES;
	return fuse_fs_link(data()->next, from, to);
}

// The path is the second argument here, so the guard template, which tests the first, does not
// fit. The target is free text and may name the icon.
int viSymlink(const char *target, const char *path)
{
	if (isIcon(path))
		return -EEXIST;
	return fuse_fs_symlink(data()->next, target, path);
}

off_t viLseek(const char *path, off_t off, int whence, fuse_open_info *fi)
{
	if (isIcon(path))
		return -EOPNOTSUPP;
	return fuse_fs_lseek(data()->next, path, off, whence, fi);
}

// The layer below has no need to know the icon's path, so the question is put to the root of the
// same volume.
int viStatfs(const char *path, struct statvfs *st)
{
	return fuse_fs_statfs(data()->next, isIcon(path) ? "/" : path, st);
}

int viStatfsDarwin(const char *path, struct statfs *st)
{
	return fuse_fs_statfs_darwin(data()->next, isIcon(path) ? "/" : path, st);
}

// The root's Finder information, from below or zeroed, with the custom-icon
// bit set.
template <class Below> int rootFinderInfo(char *value, size_t size, Below below)
{
	// A size query is answered without asking below, since the value is 32 bytes long whatever is
	// stored there.
	if (!value || size == 0)
		return static_cast<int>(kFinderInfoSize);
	if (size < kFinderInfoSize)
		return -ERANGE;
	// Any other result, an error or a value of another length, counts as no information and is
	// replaced by zeros.
	if (below(value, size) != static_cast<int>(kFinderInfoSize))
		std::memset(value, 0, kFinderInfoSize);
	// Sets one bit and keeps the rest of the byte: 0x40 becomes 0x44, and a zeroed value becomes
	// 4.
	value[8] = static_cast<char>(value[8] | 4);
	return static_cast<int>(kFinderInfoSize);
}

// Below the root an attribute slot the file system lacks reads as "not
// supported" rather than "not implemented".
int notSupportedForNoSys(const char *path, int res)
{
	// The root's result goes back as it came, -ENOSYS included.
	if (path && std::strcmp(path, "/") == 0)
		return res;
	return res == -ENOSYS ? -EOPNOTSUPP : res;
}

int viGetxattr(const char *path, const char *name, char *value, size_t size)
{
	VoliconData *d = data();
	if (isIcon(path))
		return -ENODATA;
	// Must come before the general call, or the root would show the stored value without the bit,
	// or none.
	if (isRootFinderInfo(path, name))
		return rootFinderInfo(value, size,
				      [&](char *v, size_t s) { return fuse_fs_getxattr(d->next, path, name, v, s); });
	return notSupportedForNoSys(path, fuse_fs_getxattr(d->next, path, name, value, size));
}

int viGetxattrDarwin(const char *path, const char *name, char *value, size_t size, uint32_t position)
{
	VoliconData *d = data();
	if (isIcon(path))
		return -ENODATA;
	if (isRootFinderInfo(path, name))
		return rootFinderInfo(value, size, [&](char *v, size_t s) {
			return fuse_fs_getxattr_darwin(d->next, path, name, v, s, position);
		});
	return notSupportedForNoSys(path, fuse_fs_getxattr_darwin(d->next, path, name, value, size, position));
}

// A Finder-information value of 8 to 32 bytes goes below as a full 32-byte
// copy with the custom-icon bit set: a short value is padded with zeros, so
// nothing is read past the caller's bytes and byte 8 exists.
template <class Below> int setRootFinderInfo(const char *value, size_t size, Below below)
{
	// Sizes outside the range go down as they are, and the layer below decides about them.
	if (!value || size < 8 || size > kFinderInfoSize)
		return below(value, size);
	char copy[kFinderInfoSize] = {};
	// With 8 bytes given, byte 8 is still the padding zero and becomes 4; with 32, the caller's
	// own byte 8 keeps its other bits.
	std::memcpy(copy, value, size);
	copy[8] = static_cast<char>(copy[8] | 4);
	return below(copy, kFinderInfoSize);
}

int viSetxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
	VoliconData *d = data();
	if (isIcon(path))
		return -EPERM;
	// One lambda serves both routes, so the name and flags stay the same whether the value is
	// replaced or not.
	auto below = [&](const char *v, size_t s) { return fuse_fs_setxattr(d->next, path, name, v, s, flags); };
	if (isRootFinderInfo(path, name))
		return setRootFinderInfo(value, size, below);
	return below(value, size);
}

int viSetxattrDarwin(const char *path, const char *name, const char *value, size_t size, int flags,
		     uint32_t position)
{
	VoliconData *d = data();
	if (isIcon(path))
		return -EPERM;
	auto below = [&](const char *v, size_t s) {
		return fuse_fs_setxattr_darwin(d->next, path, name, v, s, flags, position);
	};
	if (isRootFinderInfo(path, name))
		return setRootFinderInfo(value, size, below);
	return below(value, size);
}

int viRemovexattr(const char *path, const char *name)
{
	if (isIcon(path))
		return -EPERM;
	// The reading side reports this attribute on the root even if nothing is stored, so a removal
	// could not take effect and is refused.
	if (isRootFinderInfo(path, name))
		return -EACCES;
	return fuse_fs_removexattr(data()->next, path, name);
}

// Walks a list of NUL-terminated names packed one after another. strnlen keeps the scan inside len
// even if the last name lacks its NUL, and whole names are compared, so a longer name with the
// same beginning does not match.
bool listHolds(const char *list, size_t len, const char *name)
{
	for (size_t i = 0; i < len;) {
		const size_t n = strnlen(list + i, len - i);
		if (n == std::strlen(name) && std::memcmp(list + i, name, n) == 0)
			return true;
		i += n + 1;
	}
	return false;
}

int viListxattr(const char *path, char *list, size_t size)
{
	VoliconData *d = data();
	if (isIcon(path))
		return 0;
	int res = fuse_fs_listxattr(d->next, path, list, size);
	if (std::strcmp(path, "/") != 0)
		return notSupportedForNoSys(path, res);
	// A file system without attribute support counts as an empty list, so the root can still show
	// its one added entry.
	if (res == -ENOSYS)
		res = 0;
	// A size query has no names to search, so the attribute itself is probed to see whether the
	// list below already counts it. If 10 bytes are listed without it, the answer is 10 + 21 = 31.
	if (!list || size == 0) {
		const int below = res < 0 ? 0 : res;
		const bool present = fuse_fs_getxattr(d->next, path, kFinderInfo, nullptr, 0) >= 0;
		return present ? below : below + static_cast<int>(kFinderInfoEntry);
	}
	if (res < 0)
		return res;
	const size_t len = static_cast<size_t>(res);
	// The entry is already there; adding it again would list the name twice.
	if (listHolds(list, len, kFinderInfo))
		return res;
	// The first test protects the subtraction, which would wrap if len were larger than size. With
	// len 10, a buffer of 31 bytes just fits and one of 30 does not.
	if (size < len || size - len < kFinderInfoEntry)
		return -ERANGE;
	// The copy includes the NUL that ends each name in the list.
	std::memcpy(list + len, kFinderInfo, kFinderInfoEntry);
	return res + static_cast<int>(kFinderInfoEntry);
}

int viMonitor(const char *path, uint32_t value)
{
	// The icon does not exist below, so there is nothing to monitor there and the call just
	// succeeds.
	if (!isIcon(path))
		fuse_fs_monitor_darwin(data()->next, path, value);
	return 0;
}

int viSetvolname(const char *name)
{
	return fuse_fs_setvolname_darwin(data()->next, name);
}

// The returned pointer becomes the user data that data() reads in later calls.
void *viInit(fuse_conn_caps *conn, fuse_fs_config *cfg)
{
	VoliconData *d = data();
	fuse_fs_init(d->next, conn, cfg);
	return d;
}

// Also frees a half-built struct, as fields not yet set are null from calloc. The layer below is
// not touched; viDestroy ends that one first.
void release(VoliconData *d)
{
	std::free(d->icon_path);
	std::free(d->icon_data);
	std::free(d);
}

void viDestroy(void *user_data)
{
	auto *d = static_cast<VoliconData *>(user_data);
	fuse_fs_destroy(d->next);
	release(d);
}

// The help key prints the usage and stops the factory through -1; other arguments are kept with 1.
int voliconOption(void *, const char *, int key, fuse_arg_vector *)
{
	if (key != kKeyHelp)
		return 1;
	std::fprintf(stderr, "    -o iconpath=<icon path> display volume with custom icon\n");
	return -1;
}

// Reads the icon file whole; false after logging why not.
bool loadIcon(VoliconData *d)
{
	const int fd = open(d->icon_path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fuse_log(FUSE_LOG_ERR, "fuse-volicon: failed to access volume icon file (%d)\n", errno);
		return false;
	}
	// Each step of the chain runs only if those before it succeeded, and ok is set in the last
	// branch alone, so the descriptor is closed at one place for all outcomes. An icon buffer
	// allocated before a failed read stays in d and is freed by the factory's cleanup.
	bool ok = false;
	struct stat st{};
	if (fstat(fd, &st) != 0) {
		fuse_log(FUSE_LOG_ERR, "fuse-volicon: failed to stat volume icon file (%d)\n", errno);
	} else if (static_cast<uint64_t>(st.st_size) > kIconLimit) {
		fuse_log(FUSE_LOG_ERR, "fuse-volicon: size limit exceeded for volume icon file\n");
	} else if (!(d->icon_data = static_cast<char *>(std::malloc(st.st_size ? st.st_size : 1)))) {
		fuse_log(FUSE_LOG_ERR, "fuse-volicon: failed to allocate memory for volume icon data\n");
	} else if (read(fd, d->icon_data, static_cast<size_t>(st.st_size)) != st.st_size) {
		fuse_log(FUSE_LOG_ERR, "fuse-volicon: failed to read data from volume icon file\n");
	} else {
		// Set after a complete read, a short one being a failure, so icon_size always matches the
		// bytes in icon_data.
		d->icon_size = static_cast<uint64_t>(st.st_size);
		ok = true;
	}
	close(fd);
	return ok;
}

} // namespace

fuse_fs *voliconModuleFactory(fuse_arg_vector *args, fuse_fs *next[])
{
	auto *d = static_cast<VoliconData *>(std::calloc(1, sizeof(VoliconData)));
	if (!d) {
		fuse_log(FUSE_LOG_ERR, "fuse-volicon: memory allocation failed\n");
		return nullptr;
	}
	// Used until the layer exists; after that viDestroy releases the data.
	auto fail = [&]() -> fuse_fs * {
		release(d);
		return nullptr;
	};
	if (fuse_opt_parse(args, d, kVoliconOptions, voliconOption) == -1)
		return fail();
	if (!next[0] || next[1]) {
		fuse_log(FUSE_LOG_ERR, "fuse-volicon: exactly one next filesystem required\n");
		return fail();
	}
	if (!d->icon_path) {
		fuse_log(FUSE_LOG_ERR, "fuse-volicon: missing 'iconpath' option\n");
		return fail();
	}
	if (!loadIcon(d))
		return fail();
	// Owner and time are taken once, so the icon's attributes stay the same for as long as the
	// layer lives.
	d->owner = getuid();
	d->created = std::time(nullptr);
	d->next = next[0];

	using Ops = fuse_path_operations;
	fuse_path_operations op{};
	// The error chosen for the icon fits the operation: -EEXIST where a name would be created,
	// -ENOTDIR where a directory is expected, -EACCES where content or attributes would change.
	op.setattr = guard<&fuse_fs_setattr_darwin, -EACCES>;
	op.readlink = guard<&fuse_fs_readlink, -EINVAL>;
	op.mknod = guard<&fuse_fs_mknod, -EEXIST>;
	op.mkdir = guard<&fuse_fs_mkdir, -EEXIST>;
	op.unlink = guard<&fuse_fs_unlink, -EACCES>;
	op.rmdir = guard<&fuse_fs_rmdir, -ENOTDIR>;
	op.symlink = viSymlink;
	op.rename = viRename;
	op.link = viLink;
	op.chmod = guard<&fuse_fs_chmod, -EACCES>;
	op.chown = guard<&fuse_fs_chown, -EACCES>;
	op.truncate = guard<&fuse_fs_truncate, -EACCES>;
	op.open = viOpen;
	op.flush = guard<&fuse_fs_flush>;
	op.release = guard<&fuse_fs_release>;
	op.fsync = guard<&fuse_fs_fsync>;
	op.listxattr = viListxattr;
	op.removexattr = viRemovexattr;
	op.opendir = guard<&fuse_fs_opendir, -ENOTDIR>;
	op.releasedir = guard<&fuse_fs_releasedir, -ENOTDIR>;
	op.fsyncdir = guard<&fuse_fs_fsyncdir, -ENOTDIR>;
	op.init = viInit;
	op.destroy = viDestroy;
	op.access = viAccess;
	op.create = guard<&fuse_fs_create, -EEXIST>;
	op.lock = guard<&fuse_fs_lock, -EOPNOTSUPP>;
	op.bmap = guard<&fuse_fs_bmap, -EOPNOTSUPP>;
	op.write_buf = guard<&fuse_fs_write_buf, -EACCES>;
	op.read_buf = viReadBuf;
	op.flock = guard<&fuse_fs_flock, -EOPNOTSUPP>;
	op.lseek = viLseek;
	op.chflags = guard<&fuse_fs_chflags_darwin, -EACCES>;
	op.setvolname = viSetvolname;
	op.monitor = viMonitor;
	// The form has to match the extensions in use below, because the wrappers pass their arguments
	// straight to the call of the same form.
	if (fuse_fs_darwin_extensions_enabled(d->next)) {
		op.getattr = slot<decltype(Ops::getattr)>(&viGetattrDarwin);
		op.statfs = slot<decltype(Ops::statfs)>(&viStatfsDarwin);
		op.setxattr = slot<decltype(Ops::setxattr)>(&viSetxattrDarwin);
		op.getxattr = slot<decltype(Ops::getxattr)>(&viGetxattrDarwin);
		// Listings come from below unchanged, so this layer adds no entry for the icon; it is
		// reached by its path.
		op.readdir = guard<&fuse_fs_readdir_darwin, -ENOTDIR>;
		op.utimens = slot<decltype(Ops::utimens)>(guard<&fuse_fs_utimens_darwin, -EACCES>);
	} else {
		op.getattr = viGetattr;
		op.statfs = viStatfs;
		op.setxattr = viSetxattr;
		op.getxattr = viGetxattr;
		op.readdir = guard<&fuse_fs_readdir, -ENOTDIR>;
		op.utimens = guard<&fuse_fs_utimens, -EACCES>;
	}
	fuse_fs *fs = fuse_fs_new(&op, sizeof(op), d);
	if (!fs)
		return fail();
	fs->builtin_module = 1;
	return fs;
}

} // namespace orvelfs3

extern "C" {
// The C linkage gives the variable an unmangled name to be found by.
fuse_module_factory_t fuse_module_volicon_factory = orvelfs3::voliconModuleFactory;
}
