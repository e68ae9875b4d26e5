/* A small in-memory file system written against the high-level interface,
 * for the tests: it serves one end of a stream socket and keeps a log of the
 * path operations it was called with, which it hands out as the value of
 * the extended attribute "user.calls" (reading it clears it).
 *
 * Usage: hlfs --fd N [--ready-fd M] [--whole-setattr] [--interruptible] [--single]
 *             [--main (then the library's main takes the rest)]
 *             [library options...]
 * Built twice: plain, and with FUSE_DARWIN_ENABLE_EXTENSIONS. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "orvelfs3/fuse.h"

/* Answers path operations from one flat table of entries: each slot holds a full path, and a
   directory's children are found by comparing path prefixes. main sorts its own switches from the
   library's options, fills in the starting entries, and then either lets the library's main do the
   rest or builds an instance, attaches the socket through channel_read and channel_writev, and
   runs a loop. The multi-threaded loop can call handlers side by side, so once it runs the table
   and the log are used under fs.lock, which find, add and note expect their callers to hold. */
#define MAX_ENTRIES 256
#define MAX_PATH 512

/* A slot is free while used is false. There is no file data, just a size that the handlers set and
   report. */
struct entry {
	bool used;
	char path[MAX_PATH]; /* always begins with "/" */
	mode_t mode;
	uid_t uid;
	gid_t gid;
	off_t size;
	uint32_t flags;
	char link[MAX_PATH];
	struct timespec atime, mtime;
};

static struct {
	pthread_mutex_t lock;
	struct entry entries[MAX_ENTRIES];
	char calls[8192];
	int ready_fd;
	bool interruptible;
} fs = {.lock = PTHREAD_MUTEX_INITIALIZER, .ready_fd = -1};

/* Paths from the subdir module come without the leading "/". */
static void canonical(const char *path, char out[MAX_PATH])
{
	if (strcmp(path, ".") == 0)
		path = "";
	int length = snprintf(out, MAX_PATH, "%s%s", path[0] == '/' ? "" : "/", path);
	/* A longer path than this file system keeps is a fault of the test. */
	if (length < 0 || length >= MAX_PATH)
		abort();
}

/* Appends to the log, for example "getattr /file;". The path goes in as the library gave it, not
   in canonical form. Once the buffer is full, snprintf cuts the text and the calls go on. */
static void note(const char *op, const char *path)
{
	size_t used = strlen(fs.calls);
	snprintf(fs.calls + used, sizeof(fs.calls) - used, "%s %s;", op, path);
}

/* Goes through the table and returns a pointer into it, which stays meaningful as long as the
   caller holds fs.lock. */
static struct entry *find(const char *path)
{
	char want[MAX_PATH];
	canonical(path, want);
	for (int i = 0; i < MAX_ENTRIES; i++) {
		if (fs.entries[i].used && strcmp(fs.entries[i].path, want) == 0)
			return &fs.entries[i];
	}
	return NULL;
}

/* Takes the first free slot and returns NULL when there is none. It does not look for a duplicate,
   so handlers call find first. */
static struct entry *add(const char *path, mode_t mode)
{
	for (int i = 0; i < MAX_ENTRIES; i++) {
		struct entry *e = &fs.entries[i];
		if (!e->used) {
			memset(e, 0, sizeof(*e));
			e->used = true;
			canonical(path, e->path);
			e->mode = mode;
			clock_gettime(CLOCK_REALTIME, &e->mtime);
			e->atime = e->mtime;
			return e;
		}
	}
	return NULL;
}

/* The slot's index gives the number, so it stays the same when a rename changes the path: "/" in
   slot 0 is 1000, "/sub" is 1001. */
static int inode_of(const struct entry *e)
{
	return 1000 + (int)(e - fs.entries);
}

/* The parent of a new entry must be a directory. */
static int check_parent(const char *path)
{
	char want[MAX_PATH];
	canonical(path, want);
	char *slash = strrchr(want, '/');
	/* canonical guarantees a leading slash. If that is the last one, the parent is the root;
	   otherwise "/sub/x" is cut to "/sub" and looked up. */
	if (slash == want)
		return 0;
	*slash = '\0';
	struct entry *parent = find(want);
	if (!parent)
		return -ENOENT;
	return S_ISDIR(parent->mode) ? 0 : -ENOTDIR;
}

/* A getattr of "/slow" waits until it is interrupted (or 30 seconds). */
static int slow_wait(void)
{
	/* The byte tells the reader of ready_fd that the request is running, so an interrupt sent from
	   then on finds it. */
	if (fs.ready_fd != -1) {
		char byte = 1;
		if (write(fs.ready_fd, &byte, 1) != 1)
			return -EIO;
	}
	for (int i = 0; i < 30; i++) {
		if (fuse_interrupted())
			return -EINTR;
		struct timespec second = {1, 0};
		if (nanosleep(&second, NULL) == -1 && errno == EINTR)
			return -EINTR;
	}
	return 0;
}

static int hl_getattr(const char *path, fuse_fs_attr_t *st, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	note("getattr", path);
	struct entry *e = find(path);
	/* Noted while the entry is protected; the wait itself comes after the unlock, or other
	   operations would be blocked for up to 30 seconds. */
	bool slow = e && strcmp(e->path, "/slow") == 0;
	int res = e ? 0 : -ENOENT;
	/* the made-up files of /big */
	struct entry made = {.used = true, .mode = S_IFREG | 0644};
	char want[MAX_PATH];
	canonical(path, want);
	/* readdir lists these as e0000 to e0999, so "/big/e0042" has 10 characters. They have no slot
	   and are answered from a local entry. */
	if (!e && strncmp(want, "/big/e", 6) == 0 && strlen(want) == 10) {
		e = &made;
		res = 0;
	}
	if (e) {
		memset(st, 0, sizeof(*st));
#if FUSE_DARWIN_ENABLE_EXTENSIONS
		st->ino = (uint64_t)inode_of(e);
		st->mode = (uint16_t)e->mode;
		st->nlink = S_ISDIR(e->mode) ? 2 : 1;
		st->uid = e->uid;
		st->gid = e->gid;
		st->size = (uint64_t)e->size;
		st->flags = e->flags;
		st->mtime = e->mtime.tv_sec;
		st->mtimensec = e->mtime.tv_nsec;
		st->atime = e->atime.tv_sec;
		st->atimensec = e->atime.tv_nsec;
#else
		st->st_ino = (ino_t)inode_of(e);
		st->st_mode = e->mode;
		st->st_nlink = S_ISDIR(e->mode) ? 2 : 1;
		st->st_uid = e->uid;
		st->st_gid = e->gid;
		st->st_size = e->size;
		st->st_mtim = e->mtime;
		st->st_atim = e->atime;
#endif
	}
	pthread_mutex_unlock(&fs.lock);
	if (slow)
		res = slow_wait();
	return res;
}

static int hl_mknod(const char *path, mode_t mode, dev_t rdev)
{
	(void)rdev;
	pthread_mutex_lock(&fs.lock);
	note("mknod", path);
	/* The check and the add share one hold of the lock, so two calls cannot both create the same
	   path. */
	int res = find(path) ? -EEXIST : check_parent(path);
	if (res == 0 && !add(path, mode))
		res = -ENOSPC;
	pthread_mutex_unlock(&fs.lock);
	return res;
}

static int hl_mkdir(const char *path, mode_t mode)
{
	/* Goes through hl_mknod, so the log shows "mknod" for a mkdir. */
	return hl_mknod(path, S_IFDIR | (mode & 07777), 0);
}

static int hl_create(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	note("create", path);
	int res = find(path) ? -EEXIST : check_parent(path);
	if (res == 0 && !add(path, S_IFREG | (mode & 07777)))
		res = -ENOSPC;
	pthread_mutex_unlock(&fs.lock);
	return res;
}

static int hl_release(const char *path, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	/* The library may pass no path for an open file, which is logged as "-". */
	note("release", path ? path : "-");
	pthread_mutex_unlock(&fs.lock);
	return 0;
}

static int hl_symlink(const char *target, const char *path)
{
	pthread_mutex_lock(&fs.lock);
	note("symlink", path);
	int res = find(path) ? -EEXIST : check_parent(path);
	struct entry *e = res == 0 ? add(path, S_IFLNK | 0777) : NULL;
	if (res == 0 && !e)
		res = -ENOSPC;
	if (e) {
		snprintf(e->link, sizeof(e->link), "%s", target);
		e->size = (off_t)strlen(e->link);
	}
	pthread_mutex_unlock(&fs.lock);
	return res;
}

static int hl_readlink(const char *path, char *buf, size_t size)
{
	pthread_mutex_lock(&fs.lock);
	note("readlink", path);
	struct entry *e = find(path);
	int res = !e ? -ENOENT : !S_ISLNK(e->mode) ? -EINVAL : 0;
	if (res == 0 && size > 0)
		snprintf(buf, size, "%s", e->link);
	pthread_mutex_unlock(&fs.lock);
	return res;
}

static int hl_link(const char *from, const char *to)
{
	pthread_mutex_lock(&fs.lock);
	note("link", to);
	struct entry *src = find(from);
	int res = !src ? -ENOENT : find(to) ? -EEXIST : check_parent(to);
	/* The new entry copies type and size and then goes its own way, with its own inode number; src
	   stays valid because add touches free slots only. */
	struct entry *e = res == 0 ? add(to, src->mode) : NULL;
	if (res == 0 && !e)
		res = -ENOSPC;
	if (e)
		e->size = src->size;
	pthread_mutex_unlock(&fs.lock);
	return res;
}

/* Applies fn to the entry at path under the lock, noting op. */
#define WITH_ENTRY(op, path, body)                                                                            \
	do {                                                                                                  \
		pthread_mutex_lock(&fs.lock);                                                                 \
		note(op, path);                                                                               \
		struct entry *e = find(path);                                                                 \
		int res = e ? 0 : -ENOENT;                                                                    \
		if (e) {                                                                                      \
			body;                                                                                 \
		}                                                                                             \
		pthread_mutex_unlock(&fs.lock);                                                               \
		return res;                                                                                   \
	} while (0)

static int hl_chmod(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	(void)fi;
	/* The macro ends the function with its own return and gives the body e. The file type stays,
	   and the mode supplies the lower twelve bits. */
	WITH_ENTRY("chmod", path, e->mode = (e->mode & S_IFMT) | (mode & 07777));
}

static int hl_chown(const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi)
{
	(void)fi;
	/* Braces do not protect commas from the preprocessor, so a body may have them inside
	   parentheses only. An id of -1 means leave unchanged. */
	WITH_ENTRY("chown", path, {
		if (uid != (uid_t)-1)
			e->uid = uid;
		if (gid != (gid_t)-1)
			e->gid = gid;
	});
}

static int hl_truncate(const char *path, off_t size, struct fuse_open_info *fi)
{
	(void)fi;
	WITH_ENTRY("truncate", path, e->size = size);
}

static void set_time(struct timespec *to, const struct timespec *from)
{
	if (from->tv_nsec == UTIME_OMIT)
		return;
	if (from->tv_nsec == UTIME_NOW)
		clock_gettime(CLOCK_REALTIME, to);
	else
		*to = *from;
}

static int hl_utimens(const char *path, const struct timespec tv[FUSE_FS_UTIMENS_TIMES], struct fuse_open_info *fi)
{
	(void)fi;
	char op[64];
	/* The log tells the kinds of time apart, access time first, as in "utimens(now,omit)". */
	snprintf(op, sizeof(op), "utimens(%s,%s)",
		 tv[0].tv_nsec == UTIME_NOW ? "now" : tv[0].tv_nsec == UTIME_OMIT ? "omit" : "set",
		 tv[1].tv_nsec == UTIME_NOW ? "now" : tv[1].tv_nsec == UTIME_OMIT ? "omit" : "set");
	WITH_ENTRY(op, path, {
		set_time(&e->atime, &tv[0]);
		set_time(&e->mtime, &tv[1]);
	});
}

#if FUSE_DARWIN_ENABLE_EXTENSIONS
static int hl_chflags(const char *path, struct fuse_open_info *fi, uint32_t flags)
{
	(void)fi;
	WITH_ENTRY("chflags", path, e->flags = flags);
}

static int hl_setattr(const char *path, struct fuse_darwin_attr_record *attr, uint32_t to_set,
		      struct fuse_open_info *fi)
{
	(void)fi;
	/* Two bits are acted on, mode and flags; a request with other bits still succeeds if the entry
	   exists. */
	WITH_ENTRY("setattr", path, {
		if (to_set & 0x1)
			e->mode = (e->mode & S_IFMT) | (attr->mode & 07777);
		if (to_set & 0x80000000u)
			e->flags = attr->flags;
	});
}
#endif

static int hl_unlink(const char *path)
{
	WITH_ENTRY("unlink", path, e->used = false);
}

static int hl_rmdir(const char *path)
{
	WITH_ENTRY("rmdir", path, e->used = false);
}

static int hl_rename(const char *from, const char *to, unsigned int flags)
{
	pthread_mutex_lock(&fs.lock);
	char op[64];
	/* The target goes into the operation's name, as in "rename(/moved) /dir;", with that name cut
	   to 63 characters. */
	snprintf(op, sizeof(op), "rename(%s)", to);
	note(op, from);
	struct entry *src = find(from);
	struct entry *dst = find(to);
	int res = !src ? -ENOENT : 0;
	if (res == 0 && (flags & RENAME_NOREPLACE) && dst)
		res = -EEXIST;
	if (res == 0 && (flags & RENAME_EXCHANGE)) {
		if (!dst) {
			res = -ENOENT;
		} else {
			/* Swapping the paths alone leaves each entry its slot, and with it its inode number
			   and attributes. */
			char keep[MAX_PATH];
			memcpy(keep, src->path, MAX_PATH);
			memcpy(src->path, dst->path, MAX_PATH);
			memcpy(dst->path, keep, MAX_PATH);
		}
	} else if (res == 0) {
		/* Frees the replaced target first, so that two used slots do not share one path. */
		if (dst)
			dst->used = false;
		canonical(to, src->path);
	}
	pthread_mutex_unlock(&fs.lock);
	return res;
}

static int hl_open(const char *path, struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	note("open", path);
	struct entry *e = find(path);
	int res = e ? 0 : -ENOENT;
	if (e)
		fi->fh = (uint64_t)inode_of(e);
	pthread_mutex_unlock(&fs.lock);
	return res;
}

/* Files read as their own path, repeated. */
static int hl_read(const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	note("read", path ? path : "-");
	pthread_mutex_unlock(&fs.lock);
	size_t len = strlen(path);
	size_t n = 0;
	/* A file ends at byte 64 whatever size its entry has. For "/file", 4 bytes at offset 3 take
	   indexes 3, 4, 0 and 1: "le/f". */
	for (; n < size && (off_t)n + off < 64; n++)
		buf[n] = path[((size_t)off + n) % len];
	return (int)n;
}

static int hl_lock(const char *path, struct fuse_open_info *fi, int cmd, struct flock *lock)
{
	(void)fi;
	(void)cmd;
	pthread_mutex_lock(&fs.lock);
	note("lock", path ? path : "-");
	pthread_mutex_unlock(&fs.lock);
	/* No locks are kept, so a query finds none and a request to set one succeeds. */
	if (cmd == F_GETLK)
		lock->l_type = F_UNLCK;
	return 0;
}

/* Lists a directory's entries with offset 0 each, so the library keeps
 * the listing; "/big" holds 1000 made-up files. */
static int hl_readdir(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off, struct fuse_open_info *fi,
		      enum fuse_readdir_flags flags)
{
	(void)off;
	(void)fi;
	char dir[MAX_PATH];
	canonical(path, dir);
	pthread_mutex_lock(&fs.lock);
	note("readdir", path);
	pthread_mutex_unlock(&fs.lock);
	enum fuse_fill_dir_flags fill = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : FUSE_FILL_DIR_DEFAULTS;
	fuse_fs_attr_t attr;
	memset(&attr, 0, sizeof(attr));
#if FUSE_DARWIN_ENABLE_EXTENSIONS
	attr.mode = S_IFREG | 0644;
	attr.nlink = 1;
#else
	attr.st_mode = S_IFREG | 0644;
	attr.st_nlink = 1;
#endif
	filler(buf, ".", NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	filler(buf, "..", NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	if (strcmp(dir, "/big") == 0) {
		for (int i = 0; i < 1000; i++) {
			char name[16];
			snprintf(name, sizeof(name), "e%04d", i);
			if (filler(buf, name, &attr, 0, fill))
				return 0;
		}
		return 0;
	}
	size_t dirlen = strlen(dir);
	pthread_mutex_lock(&fs.lock);
	for (int i = 0; i < MAX_ENTRIES; i++) {
		struct entry *e = &fs.entries[i];
		/* For "/sub", "/sub/x" gives "x"; "/subway" fails the slash test and "/sub/x/y" still has
		   a slash in rest. The root is its own slash, so rest starts at 1. rest is read last,
		   after the tests that make it a name below dir. */
		const char *rest = e->path + (dirlen == 1 ? 1 : dirlen + 1);
		if (!e->used || strcmp(e->path, dir) == 0 || strncmp(e->path, dir, dirlen) != 0 ||
		    (dirlen > 1 && e->path[dirlen] != '/') || strchr(rest, '/'))
			continue;
		if (filler(buf, rest, NULL, 0, FUSE_FILL_DIR_DEFAULTS))
			break;
	}
	pthread_mutex_unlock(&fs.lock);
	return 0;
}

static int hl_statfs(const char *path, fuse_fs_statfs_t *st)
{
	(void)path;
	memset(st, 0, sizeof(*st));
	st->f_bsize = 4096;
	st->f_blocks = 1000;
	st->f_bfree = 500;
	return 0;
}

static int hl_getxattr(const char *path, const char *name, char *value, size_t size
#if FUSE_DARWIN_ENABLE_EXTENSIONS
		       ,
		       uint32_t position
#endif
)
{
#if FUSE_DARWIN_ENABLE_EXTENSIONS
	(void)position;
#endif
	(void)path;
	if (strcmp(name, "user.calls") != 0)
		return -ENODATA;
	pthread_mutex_lock(&fs.lock);
	size_t len = strlen(fs.calls);
	int res = (int)len;
	/* Size 0 asks for the length. That and -ERANGE leave the log as it is, so it is emptied just
	   after a full copy. The call itself is not noted. */
	if (size > 0) {
		if (len > size) {
			res = -ERANGE;
		} else {
			memcpy(value, fs.calls, len);
			fs.calls[0] = '\0';
		}
	}
	pthread_mutex_unlock(&fs.lock);
	return res;
}

static void *hl_init(struct fuse_conn_caps *conn, struct fuse_fs_config *cfg)
{
	(void)conn;
	cfg->interruptible = fs.interruptible;
	return NULL;
}

/* The channel is a stream socket: a request is read whole, its header first
 * and then the rest that the header announces. */
static ssize_t read_exactly(int fd, char *buf, size_t size)
{
	/* Gathers short reads until size is reached. A result below size means the peer closed the
	   socket, and 0 that it did so before the first byte. */
	size_t have = 0;
	while (have < size) {
		ssize_t n = read(fd, buf + have, size - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		have += (size_t)n;
	}
	return (ssize_t)have;
}

static ssize_t channel_read(int fd, void *buf, size_t size, void *userdata)
{
	(void)userdata;
	const size_t header = 40;
	if (size < header) {
		errno = EINVAL;
		return -1;
	}
	ssize_t n = read_exactly(fd, buf, header);
	if (n <= 0)
		return n;
	uint32_t len;
	memcpy(&len, buf, sizeof(len));
	/* A length under 40 would wrap in len - header, and one over size would run past buf. */
	if ((size_t)n < header || len < header || len > size) {
		errno = EIO;
		return -1;
	}
	/* The length includes the header: 56 means 16 more bytes, and 40 means none. */
	n = read_exactly(fd, (char *)buf + header, len - header);
	if (n < 0 || (size_t)n < len - header) {
		errno = EIO;
		return -1;
	}
	return (ssize_t)len;
}

static ssize_t channel_writev(int fd, struct iovec *iov, int count, void *userdata)
{
	(void)userdata;
	size_t total = 0;
	for (int i = 0; i < count; i++)
		total += iov[i].iov_len;
	while (count > 0) {
		ssize_t n = writev(fd, iov, count);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		size_t left = (size_t)n;
		/* Drops what was written. With parts of 16 and 100 bytes and 50 written, the first part
		   goes and the second moves on by 34, leaving 66; empty parts are dropped too. */
		while (count > 0 && left >= iov->iov_len) {
			left -= iov->iov_len;
			iov++;
			count--;
		}
		if (count > 0) {
			iov->iov_base = (char *)iov->iov_base + left;
			iov->iov_len -= left;
		}
	}
	return (ssize_t)total;
}

static int parse_fd(const char *text)
{
	char *end = NULL;
	long fd = strtol(text, &end, 10);
	/* Text without digits, trailing characters and values outside 0 to INT_MAX give -1, which main
	   takes as no descriptor. */
	return (end == text || *end || fd < 0 || fd > INT_MAX) ? -1 : (int)fd;
}

int main(int argc, char *argv[])
{
	int fd = -1;
	bool whole_setattr = false;
	bool single = false;
	bool one_call_main = false;
	char **lib_argv = calloc((size_t)argc + 1, sizeof(char *));
	int lib_argc = 0;
	if (!lib_argv)
		return 1;
	lib_argv[lib_argc++] = argv[0];
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--fd") == 0 && i + 1 < argc)
			fd = parse_fd(argv[++i]);
		else if (strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc)
			fs.ready_fd = parse_fd(argv[++i]);
		else if (strcmp(argv[i], "--whole-setattr") == 0)
			whole_setattr = true;
		else if (strcmp(argv[i], "--interruptible") == 0)
			fs.interruptible = true;
		else if (strcmp(argv[i], "--single") == 0)
			single = true;
		else if (strcmp(argv[i], "--main") == 0)
			one_call_main = true;
		else
			lib_argv[lib_argc++] = argv[i];
	}
	if (fd < 0) {
		fprintf(stderr, "usage: %s --fd N [--ready-fd M] [--whole-setattr] [--interruptible] [options]\n",
			argv[0]);
		return 2;
	}

	/* The order fixes the inode numbers, from 1000 for "/" to 1007 for "/big". No other thread
	   runs yet, so fs.lock is not taken. */
	add("/", S_IFDIR | 0755);
	add("/sub", S_IFDIR | 0755);
	add("/sub/x", S_IFREG | 0644);
	add("/file", S_IFREG | 0666);
	add("/dir", S_IFDIR | 0755);
	add("/suid", S_IFREG | 04755);
	add("/slow", S_IFREG | 0644);
	add("/big", S_IFDIR | 0755);

	struct fuse_path_operations ops = {
		.getattr = hl_getattr,
		.readlink = hl_readlink,
		.mknod = hl_mknod,
		.mkdir = hl_mkdir,
		.unlink = hl_unlink,
		.symlink = hl_symlink,
		.link = hl_link,
		.chmod = hl_chmod,
		.chown = hl_chown,
		.truncate = hl_truncate,
		.statfs = hl_statfs,
		.release = hl_release,
		.rmdir = hl_rmdir,
		.rename = hl_rename,
		.open = hl_open,
		.read = hl_read,
		.lock = hl_lock,
		.readdir = hl_readdir,
		.getxattr = hl_getxattr,
		.init = hl_init,
		.create = hl_create,
		.utimens = hl_utimens,
#if FUSE_DARWIN_ENABLE_EXTENSIONS
		.chflags = hl_chflags,
#endif
	};
#if FUSE_DARWIN_ENABLE_EXTENSIONS
	/* Without the switch the slot stays null and changes arrive through chmod, chown and the other
	   single handlers. */
	if (whole_setattr)
		ops.setattr = hl_setattr;
	struct fuse_version_record version = {3, 17, 4, FUSE_DARWIN_FLAG_EXTENSIONS};
#else
	(void)whole_setattr;
	struct fuse_version_record version = {3, 17, 4, 0};
#endif
	if (one_call_main) {
		/* the library's own main: command line, mount, loop, teardown */
		int code = fuse_main_real_versioned(lib_argc, lib_argv, &ops, sizeof(ops), &version, NULL);
		free(lib_argv);
		return code;
	}
	struct fuse_arg_vector args = {lib_argc, lib_argv, 0};
	struct fuse_instance *f = _fuse_new_31(&args, &ops, sizeof(ops), &version, NULL);
	/* Parsing may have replaced the vector with its own copy, and then both that and lib_argv are
	   freed; otherwise args.argv is lib_argv and is freed once. */
	if (args.allocated) {
		for (int i = 0; i < args.argc; i++)
			free(args.argv[i]);
		free(args.argv);
	}
	free(lib_argv);
	/* Exit code 3 is a failed instance, 2 a usage error and 1 a failed allocation, attach or loop. */
	if (!f)
		return 3;
	static const struct fuse_custom_io_ops io = {channel_writev, channel_read, NULL, NULL, NULL};
	/* Must come before the loop, as the session has no other channel to read from. */
	int res = fuse_session_custom_io(fuse_get_session(f), &io, fd);
	if (res == 0)
		res = single ? fuse_loop(f) : fuse_loop_mt_312(f, NULL);
	fuse_destroy(f);
	return res == 0 ? 0 : 1;
}
