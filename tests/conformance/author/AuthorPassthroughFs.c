/* A passthrough of a directory its author owns, on the path interface: every
 * path is taken relative to the source directory, as authors write one from
 * the README and the headers. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <orvelfs3/fuse.h>

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

static int source_fd = -1;

/* "/a/b" as "a/b" below the source; the root as ".". */
static const char *rel(const char *path)
{
	/* All leading slashes go, because openat and its kin ignore source_fd for an absolute path.
	   The root would leave an empty string, which they reject, hence ".". The result points into
	   path or at a constant, so it must not be freed. */
	while (*path == '/')
		path++;
	return *path ? path : ".";
}

/* It reads errno, so it must run right after the call; functions that also close a descriptor take
   its result first. */
static int err(int result) { return result < 0 ? -errno : result; }

static int pt_getattr(const char *path, fuse_fs_attr_t *st, struct fuse_open_info *fi)
{
	/* Through the open descriptor this still works after the file was renamed or unlinked. */
	if (fi)
		return err(fstat((int)fi->fh, st));
	return err(fstatat(source_fd, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int pt_readlink(const char *path, char *buf, size_t size)
{
	/* readlinkat adds no NUL, so one byte is kept for it: with size 5, the target "abcdef" gives
	   "abcd" and the NUL at buf[4]. Success is 0, not the length. */
	ssize_t n = readlinkat(source_fd, rel(path), buf, size - 1);
	if (n < 0)
		return -errno;
	buf[n] = '\0';
	return 0;
}

static int pt_mknod(const char *path, mode_t mode, dev_t rdev) { return err(mknodat(source_fd, rel(path), mode, rdev)); }
static int pt_mkdir(const char *path, mode_t mode) { return err(mkdirat(source_fd, rel(path), mode)); }
static int pt_unlink(const char *path) { return err(unlinkat(source_fd, rel(path), 0)); }
static int pt_rmdir(const char *path) { return err(unlinkat(source_fd, rel(path), AT_REMOVEDIR)); }
/* target goes in as given, without rel: it is the content of the link, not a path to look up here. */
static int pt_symlink(const char *target, const char *path) { return err(symlinkat(target, source_fd, rel(path))); }
static int pt_rename(const char *from, const char *to, unsigned flags)
{
	return err(renameat2(source_fd, rel(from), source_fd, rel(to), flags));
}
static int pt_link(const char *from, const char *to) { return err(linkat(source_fd, rel(from), source_fd, rel(to), 0)); }

static int pt_chmod(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	if (fi)
		return err(fchmod((int)fi->fh, mode));
	return err(fchmodat(source_fd, rel(path), mode, 0));
}

static int pt_chown(const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi)
{
	if (fi)
		return err(fchown((int)fi->fh, uid, gid));
	return err(fchownat(source_fd, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int pt_truncate(const char *path, off_t size, struct fuse_open_info *fi)
{
	if (fi)
		return err(ftruncate((int)fi->fh, size));
	int fd = openat(source_fd, rel(path), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	/* Taken before close, which could change errno. */
	int result = err(ftruncate(fd, size));
	close(fd);
	return result;
}

static int pt_utimens(const char *path, const struct timespec tv[2], struct fuse_open_info *fi)
{
	if (fi)
		return err(futimens((int)fi->fh, tv));
	return err(utimensat(source_fd, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int pt_open(const char *path, struct fuse_open_info *fi)
{
	int fd = openat(source_fd, rel(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	/* The handle is the descriptor itself; it stays open until pt_release closes it. */
	fi->fh = (uint64_t)fd;
	return 0;
}

static int pt_create(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	int fd = openat(source_fd, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
	if (fd < 0)
		return -errno;
	fi->fh = (uint64_t)fd;
	return 0;
}

static int pt_read(const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)path;
	/* pread leaves the descriptor's own position alone, so parallel reads on one handle do not
	   disturb each other. */
	return err((int)pread((int)fi->fh, buf, size, off));
}

static int pt_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)path;
	/* An O_APPEND descriptor writes at the end whatever the offset. */
	return err((int)pwrite((int)fi->fh, buf, size, off));
}

static int pt_statfs(const char *path, fuse_fs_statfs_t *st)
{
	(void)path;
	return err(fstatvfs(source_fd, st));
}

static int pt_flush(const char *path, struct fuse_open_info *fi)
{
	(void)path;
	/* Closing a duplicate reports what a close of the original would. */
	return err(close(dup((int)fi->fh)));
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
	return err(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

/* Extended attributes go through /proc/self/fd of an O_PATH descriptor (its link
 * followed to the item itself), so
 * that no path is resolved against the mount namespace's root. */
static int xattr_path(const char *path, char out[64], int *fd)
{
	*fd = openat(source_fd, rel(path), O_PATH | O_NOFOLLOW | O_CLOEXEC);
	/* On failure nothing is open and callers return at once; on 0 they own *fd and must close it. */
	if (*fd < 0)
		return -errno;
	snprintf(out, 64, "/proc/self/fd/%d", *fd);
	return 0;
}

static int pt_setxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
	char p[64];
	int fd, result = xattr_path(path, p, &fd);
	if (result)
		return result;
	/* The /proc name works while fd is open, so the close comes after the call, and after err has
	   read errno. The other attribute functions keep the same order. */
	result = err(setxattr(p, name, value, size, flags));
	close(fd);
	return result;
}

static int pt_getxattr(const char *path, const char *name, char *value, size_t size)
{
	char p[64];
	int fd, result = xattr_path(path, p, &fd);
	if (result)
		return result;
	result = err((int)getxattr(p, name, value, size));
	close(fd);
	return result;
}

static int pt_listxattr(const char *path, char *list, size_t size)
{
	char p[64];
	int fd, result = xattr_path(path, p, &fd);
	if (result)
		return result;
	result = err((int)listxattr(p, list, size));
	close(fd);
	return result;
}

static int pt_removexattr(const char *path, const char *name)
{
	char p[64];
	int fd, result = xattr_path(path, p, &fd);
	if (result)
		return result;
	result = err(removexattr(p, name));
	close(fd);
	return result;
}

static int pt_opendir(const char *path, struct fuse_open_info *fi)
{
	int fd = openat(source_fd, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	/* On success the stream takes over fd, and closedir later closes both. */
	DIR *dir = fdopendir(fd);
	if (!dir) {
		close(fd);
		return -errno;
	}
	/* Directory handles carry a DIR pointer where file handles carry a descriptor, so the two
	   kinds of fh must not be mixed. */
	fi->fh = (uint64_t)(uintptr_t)dir;
	return 0;
}

static int pt_readdir(const char *path, void *buf, fuse_fill_dir_fn fill, off_t off, struct fuse_open_info *fi,
		      enum fuse_readdir_flags flags)
{
	(void)path, (void)flags;
	DIR *dir = (DIR *)(uintptr_t)fi->fh;
	/* A nonzero off is the d_off passed to fill with an earlier entry, and the listing goes on
	   after that entry. */
	if (off == 0)
		rewinddir(dir);
	else
		seekdir(dir, off);
	struct dirent *entry;
	/* readdir returns NULL both at the end and on error; clearing errno before each call tells
	   them apart and makes the result 0 at a normal end. */
	while ((errno = 0, entry = readdir(dir))) {
		struct stat st;
		memset(&st, 0, sizeof(st));
		st.st_ino = entry->d_ino;
		/* DT_DIR, which is 4, becomes 4 << 12, the value of S_IFDIR (040000); an unknown type
		   becomes 0. */
		st.st_mode = (mode_t)DTTOIF(entry->d_type);
		/* A nonzero answer means the buffer is full and this entry was not taken. */
		if (fill(buf, entry->d_name, &st, entry->d_off, FUSE_FILL_DIR_DEFAULTS))
			break;
	}
	return -errno;
}

static int pt_releasedir(const char *path, struct fuse_open_info *fi)
{
	(void)path;
	closedir((DIR *)(uintptr_t)fi->fh);
	return 0;
}

static int pt_access(const char *path, int mask) { return err(faccessat(source_fd, rel(path), mask, 0)); }

static int pt_flock(const char *path, struct fuse_open_info *fi, int op)
{
	(void)path;
	/* Each pt_open makes a new open file, so locks taken through different handles conflict as
	   they would on the source itself. */
	return err(flock((int)fi->fh, op));
}

static const struct fuse_path_operations pt_ops = {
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
	.flush = pt_flush,
	.release = pt_release,
	.fsync = pt_fsync,
	.setxattr = pt_setxattr,
	.getxattr = pt_getxattr,
	.listxattr = pt_listxattr,
	.removexattr = pt_removexattr,
	.opendir = pt_opendir,
	.readdir = pt_readdir,
	.releasedir = pt_releasedir,
	.access = pt_access,
	.create = pt_create,
	.utimens = pt_utimens,
	.flock = pt_flock,
};

struct pt_options {
	char *source;
};

/* Moves source=DIR from the -o options into a string that main frees; arguments not matched here
   stay in args for fuse_main. */
static const struct fuse_opt_template pt_option_table[] = {
	{"source=%s", offsetof(struct pt_options, source), 0},
	FUSE_OPT_END,
};

int main(int argc, char *argv[])
{
	struct fuse_arg_vector args = FUSE_ARGS_INIT(argc, argv);
	struct pt_options options = {NULL};
	if (fuse_opt_parse(&args, &options, pt_option_table, NULL) != 0)
		return 1;
	if (options.source) {
		/* Opened before fuse_main, which may go to the background and change to "/", so a relative
		   source is resolved where the program was started. */
		source_fd = open(options.source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (source_fd < 0) {
			perror(options.source);
			return 1;
		}
	}
	/* Otherwise the process's own umask would cut the requested modes: with 022, a mkdir asking
	   for 0777 would get 0755. */
	umask(0);
	int status = fuse_main(args.argc, args.argv, &pt_ops, NULL);
	fuse_opt_free_args(&args);
	free(options.source);
	return status;
}
