/* passthrough: a high-level file system that mirrors a directory. Every
 * path operation becomes the same system call on the path below the source
 * directory, so the mount shows and changes that directory's contents.
 * Shows options of a file system's own parsed beside the library's, and
 * open files carried in the file handle.
 *
 * Usage: passthrough -o source=DIR [options] MOUNTPOINT   (or /dev/fd/N) */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "orvelfs3/fuse.h"
#include "orvelfs3/fuse_opt.h"

static struct {
	char *source;
	int help, version; /* asked for: no source is needed */
} options;

enum { KEY_HELP, KEY_VERSION };

static const struct fuse_opt_template option_table[] = {
	{"source=%s", offsetof(__typeof__(options), source), 0},
	FUSE_OPT_KEY("-h", KEY_HELP),
	FUSE_OPT_KEY("--help", KEY_HELP),
	FUSE_OPT_KEY("-V", KEY_VERSION),
	FUSE_OPT_KEY("--version", KEY_VERSION),
	FUSE_OPT_END,
};

/* Keeps every argument for fuse_main, noting a request for help or version. */
static int pt_option(void *data, const char *arg, int key, struct fuse_arg_vector *out)
{
	(void)data, (void)arg, (void)out;
	if (key == KEY_HELP)
		options.help = 1;
	else if (key == KEY_VERSION)
		options.version = 1;
	return 1;
}

/* The source directory, held open: the mirror does not depend on the
 * working directory. */
static int source_fd = -1;

/* The path below the source directory, relative to it. */
static const char *below(const char *path)
{
	while (*path == '/')
		path++;
	return *path ? path : ".";
}

/* Where a path of the mount lies in the source: a directory and a name
 * relative to it. As on a disk, PATH_MAX counts from the caller's own
 * directory, not from the mount's root, so a program working deep down may
 * name a file whose whole path no single system call takes. Such a path's
 * leading directories are opened in pieces shorter than PATH_MAX, and the
 * call works on the rest from the last of them. */
struct place {
	int dir;
	const char *name;
};

static void leave(struct place *at)
{
	if (at->dir >= 0 && at->dir != source_fd)
		close(at->dir);
	at->dir = -1;
}

/* 0, or the negative error number of the walk. */
static int find(const char *path, struct place *at)
{
	at->dir = source_fd;
	at->name = below(path);
	while (strlen(at->name) >= PATH_MAX) {
		/* the longest leading piece that ends before a slash and fits */
		const char *end = at->name + PATH_MAX - 1;
		while (end > at->name && *end != '/')
			end--;
		if (end == at->name) {
			leave(at);
			return -ENAMETOOLONG;
		}
		char piece[PATH_MAX];
		memcpy(piece, at->name, (size_t)(end - at->name));
		piece[end - at->name] = '\0';
		const int next = openat(at->dir, piece, O_PATH | O_DIRECTORY | O_CLOEXEC);
		const int err = errno;
		leave(at);
		if (next < 0)
			return -err;
		at->dir = next;
		while (*end == '/')
			end++;
		at->name = end;
	}
	return 0;
}

/* openat of a path of the mount: a descriptor, or -1 with errno set. */
static int open_at(const char *path, int flags, mode_t mode)
{
	struct place at;
	const int res = find(path, &at);
	if (res != 0) {
		errno = -res;
		return -1;
	}
	const int fd = openat(at.dir, at.name, flags, mode);
	const int err = errno;
	leave(&at);
	errno = err;
	return fd;
}

static int status(int res)
{
	return res == 0 ? 0 : -errno;
}

static int pt_getattr(const char *path, fuse_fs_attr_t *attr, struct fuse_open_info *fi)
{
	if (fi)
		return status(fstat((int)fi->fh, attr));
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(fstatat(at.dir, at.name, attr, AT_SYMLINK_NOFOLLOW));
	leave(&at);
	return res;
}

static int pt_access(const char *path, int mask)
{
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(faccessat(at.dir, at.name, mask, 0));
	leave(&at);
	return res;
}

static int pt_readlink(const char *path, char *buf, size_t size)
{
	struct place at;
	int res = find(path, &at);
	if (res == 0) {
		const ssize_t n = readlinkat(at.dir, at.name, buf, size - 1);
		if (n < 0) {
			res = -errno;
		} else {
			buf[n] = '\0';
		}
	}
	leave(&at);
	return res;
}

static int pt_mknod(const char *path, mode_t mode, dev_t rdev)
{
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(mknodat(at.dir, at.name, mode, rdev));
	leave(&at);
	return res;
}

static int pt_mkdir(const char *path, mode_t mode)
{
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(mkdirat(at.dir, at.name, mode));
	leave(&at);
	return res;
}

static int pt_unlink(const char *path)
{
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(unlinkat(at.dir, at.name, 0));
	leave(&at);
	return res;
}

static int pt_rmdir(const char *path)
{
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(unlinkat(at.dir, at.name, AT_REMOVEDIR));
	leave(&at);
	return res;
}

static int pt_symlink(const char *target, const char *path)
{
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(symlinkat(target, at.dir, at.name));
	leave(&at);
	return res;
}

static int pt_rename(const char *from, const char *to, unsigned int flags)
{
	struct place from_at, to_at;
	int res = find(from, &from_at);
	if (res == 0) {
		res = find(to, &to_at);
		if (res == 0)
			res = status(renameat2(from_at.dir, from_at.name, to_at.dir, to_at.name, flags));
		leave(&to_at);
	}
	leave(&from_at);
	return res;
}

static int pt_link(const char *from, const char *to)
{
	struct place from_at, to_at;
	int res = find(from, &from_at);
	if (res == 0) {
		res = find(to, &to_at);
		if (res == 0)
			res = status(linkat(from_at.dir, from_at.name, to_at.dir, to_at.name, 0));
		leave(&to_at);
	}
	leave(&from_at);
	return res;
}

static int pt_chmod(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	if (fi)
		return status(fchmod((int)fi->fh, mode));
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(fchmodat(at.dir, at.name, mode, 0));
	leave(&at);
	return res;
}

static int pt_chown(const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi)
{
	if (fi)
		return status(fchown((int)fi->fh, uid, gid));
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(fchownat(at.dir, at.name, uid, gid, AT_SYMLINK_NOFOLLOW));
	leave(&at);
	return res;
}

static int pt_truncate(const char *path, off_t size, struct fuse_open_info *fi)
{
	if (fi)
		return status(ftruncate((int)fi->fh, size));
	/* non-blocking: a FIFO answers EINVAL instead of waiting for a reader */
	const int fd = open_at(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	const int res = status(ftruncate(fd, size));
	close(fd);
	return res;
}

static int pt_utimens(const char *path, const struct timespec tv[FUSE_FS_UTIMENS_TIMES], struct fuse_open_info *fi)
{
	if (fi)
		return status(futimens((int)fi->fh, tv));
	struct place at;
	int res = find(path, &at);
	if (res == 0)
		res = status(utimensat(at.dir, at.name, tv, AT_SYMLINK_NOFOLLOW));
	leave(&at);
	return res;
}

static int pt_open(const char *path, struct fuse_open_info *fi)
{
	const int fd = open_at(path, fi->flags | O_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	fi->fh = (uint64_t)fd;
	return 0;
}

static int pt_create(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	const int fd = open_at(path, fi->flags | O_CREAT | O_CLOEXEC, mode);
	if (fd < 0)
		return -errno;
	fi->fh = (uint64_t)fd;
	return 0;
}

static int pt_read(const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)path;
	const ssize_t n = pread((int)fi->fh, buf, size, off);
	return n < 0 ? -errno : (int)n;
}

static int pt_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)path;
	const ssize_t n = pwrite((int)fi->fh, buf, size, off);
	return n < 0 ? -errno : (int)n;
}

/* A descriptor of the object itself (a link is not followed), for calls that
 * have no form relative to a directory. */
static int object_fd(const char *path)
{
	return open_at(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
}

static int pt_statfs(const char *path, fuse_fs_statfs_t *st)
{
	const int fd = object_fd(path);
	if (fd < 0)
		return -errno;
	const int res = status(fstatvfs(fd, st));
	close(fd);
	return res;
}

static int pt_release(const char *path, struct fuse_open_info *fi)
{
	(void)path;
	close((int)fi->fh);
	return 0;
}

static int pt_fsync(const char *path, int datasync, struct fuse_open_info *fi)
{
	(void)path;
	return status(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

/* Extended attributes go through the descriptor's /proc entry, which names
 * the object whatever the length of its path. */
#define PROC_FD(var, path)                                  \
	char var[64];                                       \
	const int var##_fd = object_fd(path);               \
	if (var##_fd < 0)                                   \
		return -errno;                              \
	snprintf(var, sizeof(var), "/proc/self/fd/%d", var##_fd)

static int pt_setxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
	PROC_FD(p, path);
	const int res = status(setxattr(p, name, value, size, flags));
	close(p_fd);
	return res;
}

/* Size-returning calls give the byte count, as the system calls do. */
static int pt_getxattr(const char *path, const char *name, char *value, size_t size)
{
	PROC_FD(p, path);
	const ssize_t n = getxattr(p, name, value, size);
	const int res = n < 0 ? -errno : (int)n;
	close(p_fd);
	return res;
}

static int pt_listxattr(const char *path, char *list, size_t size)
{
	PROC_FD(p, path);
	const ssize_t n = listxattr(p, list, size);
	const int res = n < 0 ? -errno : (int)n;
	close(p_fd);
	return res;
}

static int pt_removexattr(const char *path, const char *name)
{
	PROC_FD(p, path);
	const int res = status(removexattr(p, name));
	close(p_fd);
	return res;
}

static int pt_readdir(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off, struct fuse_open_info *fi,
		      enum fuse_readdir_flags flags)
{
	(void)off;
	(void)fi;
	(void)flags;
	const int fd = open_at(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	DIR *dir = fdopendir(fd);
	if (!dir) {
		const int err = errno;
		close(fd);
		return -err;
	}
	/* offset 0 to the filler: the library keeps the whole listing */
	struct dirent *entry;
	while ((entry = readdir(dir)) != NULL) {
		fuse_fs_attr_t attr;
		memset(&attr, 0, sizeof(attr));
		attr.st_ino = entry->d_ino;
		attr.st_mode = (mode_t)DTTOIF(entry->d_type);
		if (filler(buf, entry->d_name, &attr, 0, FUSE_FILL_DIR_DEFAULTS))
			break;
	}
	closedir(dir);
	return 0;
}

/* The backing inode numbers, as the backing directory shows them: two names
 * of one file show one number, and a mount of the same tree shows the same. */
static void *pt_init(struct fuse_conn_caps *conn, struct fuse_fs_config *cfg)
{
	(void)conn;
	cfg->keep_inode_numbers = 1;
	return NULL;
}

static const struct fuse_path_operations pt_ops = {
	.init = pt_init,
	.getattr = pt_getattr,
	.readlink = pt_readlink,
	.mknod = pt_mknod,
	.mkdir = pt_mkdir,
	.unlink = pt_unlink,
	.rmdir = pt_rmdir,
	.symlink = pt_symlink,
	.rename = pt_rename,
	.link = pt_link,
	.chmod = pt_chmod,
	.chown = pt_chown,
	.truncate = pt_truncate,
	.open = pt_open,
	.read = pt_read,
	.write = pt_write,
	.statfs = pt_statfs,
	.release = pt_release,
	.fsync = pt_fsync,
	.setxattr = pt_setxattr,
	.getxattr = pt_getxattr,
	.listxattr = pt_listxattr,
	.removexattr = pt_removexattr,
	.readdir = pt_readdir,
	.access = pt_access,
	.create = pt_create,
	.utimens = pt_utimens,
};

int main(int argc, char *argv[])
{
	struct fuse_arg_vector args = FUSE_ARGS_INIT(argc, argv);
	if (fuse_opt_parse(&args, &options, option_table, pt_option) == -1)
		return 1;
	if ((options.help || options.version) && !options.source) {
		const int res = fuse_main(args.argc, args.argv, &pt_ops, NULL);
		if (res == 0 && options.help && !options.version)
			printf("\npassthrough options:\n    -o source=DIR          the directory to mirror (needed to mount)\n");
		fuse_opt_free_args(&args);
		return res;
	}
	if (!options.source) {
		fprintf(stderr, "%s: no source directory (-o source=DIR)\n", argv[0]);
		fuse_opt_free_args(&args);
		return 1;
	}
	/* held open, so the mirror does not depend on the working directory */
	source_fd = open(options.source, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (source_fd < 0) {
		fprintf(stderr, "%s: bad source directory %s: %s\n", argv[0], options.source, strerror(errno));
		free(options.source);
		fuse_opt_free_args(&args);
		return 1;
	}
	const int res = fuse_main(args.argc, args.argv, &pt_ops, NULL);
	close(source_fd);
	free(options.source);
	fuse_opt_free_args(&args);
	return res;
}
