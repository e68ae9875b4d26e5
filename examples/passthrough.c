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
} options;

static const struct fuse_opt_template option_table[] = {
	{"source=%s", offsetof(__typeof__(options), source), 0},
	FUSE_OPT_END,
};

static char source_dir[PATH_MAX];

/* The path below the source directory; false when it would not fit. */
static int backing(const char *path, char out[PATH_MAX])
{
	const int n = snprintf(out, PATH_MAX, "%s%s", source_dir, path);
	return n >= 0 && n < PATH_MAX ? 0 : -ENAMETOOLONG;
}

#define BACKING(var, path)                       \
	char var[PATH_MAX];                      \
	do {                                     \
		const int bad = backing(path, var); \
		if (bad)                         \
			return bad;              \
	} while (0)

static int pt_getattr(const char *path, fuse_fs_attr_t *attr, struct fuse_open_info *fi)
{
	if (fi)
		return fstat((int)fi->fh, attr) == 0 ? 0 : -errno;
	BACKING(p, path);
	return lstat(p, attr) == 0 ? 0 : -errno;
}

static int pt_access(const char *path, int mask)
{
	BACKING(p, path);
	return access(p, mask) == 0 ? 0 : -errno;
}

static int pt_readlink(const char *path, char *buf, size_t size)
{
	BACKING(p, path);
	const ssize_t n = readlink(p, buf, size - 1);
	if (n < 0)
		return -errno;
	buf[n] = '\0';
	return 0;
}

static int pt_mknod(const char *path, mode_t mode, dev_t rdev)
{
	BACKING(p, path);
	return mknod(p, mode, rdev) == 0 ? 0 : -errno;
}

static int pt_mkdir(const char *path, mode_t mode)
{
	BACKING(p, path);
	return mkdir(p, mode) == 0 ? 0 : -errno;
}

static int pt_unlink(const char *path)
{
	BACKING(p, path);
	return unlink(p) == 0 ? 0 : -errno;
}

static int pt_rmdir(const char *path)
{
	BACKING(p, path);
	return rmdir(p) == 0 ? 0 : -errno;
}

static int pt_symlink(const char *target, const char *path)
{
	BACKING(p, path);
	return symlink(target, p) == 0 ? 0 : -errno;
}

static int pt_rename(const char *from, const char *to, unsigned int flags)
{
	BACKING(f, from);
	BACKING(t, to);
	return renameat2(AT_FDCWD, f, AT_FDCWD, t, flags) == 0 ? 0 : -errno;
}

static int pt_link(const char *from, const char *to)
{
	BACKING(f, from);
	BACKING(t, to);
	return link(f, t) == 0 ? 0 : -errno;
}

static int pt_chmod(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	if (fi)
		return fchmod((int)fi->fh, mode) == 0 ? 0 : -errno;
	BACKING(p, path);
	return chmod(p, mode) == 0 ? 0 : -errno;
}

static int pt_chown(const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi)
{
	if (fi)
		return fchown((int)fi->fh, uid, gid) == 0 ? 0 : -errno;
	BACKING(p, path);
	return lchown(p, uid, gid) == 0 ? 0 : -errno;
}

static int pt_truncate(const char *path, off_t size, struct fuse_open_info *fi)
{
	if (fi)
		return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
	BACKING(p, path);
	return truncate(p, size) == 0 ? 0 : -errno;
}

static int pt_utimens(const char *path, const struct timespec tv[FUSE_FS_UTIMENS_TIMES], struct fuse_open_info *fi)
{
	if (fi)
		return futimens((int)fi->fh, tv) == 0 ? 0 : -errno;
	BACKING(p, path);
	return utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int pt_open(const char *path, struct fuse_open_info *fi)
{
	BACKING(p, path);
	const int fd = open(p, fi->flags);
	if (fd < 0)
		return -errno;
	fi->fh = (uint64_t)fd;
	return 0;
}

static int pt_create(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	BACKING(p, path);
	const int fd = open(p, fi->flags | O_CREAT, mode);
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

static int pt_statfs(const char *path, fuse_fs_statfs_t *st)
{
	BACKING(p, path);
	return statvfs(p, st) == 0 ? 0 : -errno;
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
	const int res = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
	return res == 0 ? 0 : -errno;
}

static int pt_setxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
	BACKING(p, path);
	return lsetxattr(p, name, value, size, flags) == 0 ? 0 : -errno;
}

/* Size-returning calls give the byte count, as the system calls do. */
static int pt_getxattr(const char *path, const char *name, char *value, size_t size)
{
	BACKING(p, path);
	const ssize_t n = lgetxattr(p, name, value, size);
	return n < 0 ? -errno : (int)n;
}

static int pt_listxattr(const char *path, char *list, size_t size)
{
	BACKING(p, path);
	const ssize_t n = llistxattr(p, list, size);
	return n < 0 ? -errno : (int)n;
}

static int pt_removexattr(const char *path, const char *name)
{
	BACKING(p, path);
	return lremovexattr(p, name) == 0 ? 0 : -errno;
}

static int pt_readdir(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off, struct fuse_open_info *fi,
		      enum fuse_readdir_flags flags)
{
	(void)off;
	(void)fi;
	(void)flags;
	BACKING(p, path);
	DIR *dir = opendir(p);
	if (!dir)
		return -errno;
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
	if (fuse_opt_parse(&args, &options, option_table, NULL) == -1)
		return 1;
	if (!options.source) {
		fprintf(stderr, "%s: no source directory (-o source=DIR)\n", argv[0]);
		fuse_opt_free_args(&args);
		return 1;
	}
	/* absolute, so the mirror does not depend on the working directory */
	if (!realpath(options.source, source_dir)) {
		fprintf(stderr, "%s: bad source directory %s: %s\n", argv[0], options.source, strerror(errno));
		free(options.source);
		fuse_opt_free_args(&args);
		return 1;
	}
	if (strcmp(source_dir, "/") == 0)
		source_dir[0] = '\0';
	const int res = fuse_main(args.argc, args.argv, &pt_ops, NULL);
	free(options.source);
	fuse_opt_free_args(&args);
	return res;
}
