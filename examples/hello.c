/* hello: the smallest file system on the high-level interface. It serves a
 * read-only root holding one file, "hello", with fixed text, and leaves the
 * command line, mounting and the loop to fuse_main.
 *
 * Usage: hello [options] MOUNTPOINT   (or /dev/fd/N for a ready channel) */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "orvelfs3/fuse.h"

static const char hello_name[] = "hello";
static const char hello_text[] = "Hello, world!\n";

static int hello_getattr(const char *path, fuse_fs_attr_t *attr, struct fuse_open_info *fi)
{
	(void)fi;
	memset(attr, 0, sizeof(*attr));
	if (strcmp(path, "/") == 0) {
		attr->st_mode = S_IFDIR | 0555;
		attr->st_nlink = 2;
	} else if (strcmp(path + 1, hello_name) == 0) {
		attr->st_mode = S_IFREG | 0444;
		attr->st_nlink = 1;
		attr->st_size = (off_t)strlen(hello_text);
	} else {
		return -ENOENT;
	}
	return 0;
}

static int hello_readdir(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off,
			 struct fuse_open_info *fi, enum fuse_readdir_flags flags)
{
	(void)off;
	(void)fi;
	(void)flags;
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	filler(buf, ".", NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	filler(buf, "..", NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	filler(buf, hello_name, NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	return 0;
}

static int hello_open(const char *path, struct fuse_open_info *fi)
{
	if (strcmp(path + 1, hello_name) != 0)
		return -ENOENT;
	if ((fi->flags & O_ACCMODE) != O_RDONLY)
		return -EACCES;
	return 0;
}

static int hello_read(const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	if (strcmp(path + 1, hello_name) != 0)
		return -ENOENT;
	const size_t len = strlen(hello_text);
	if (off < 0 || (size_t)off >= len)
		return 0;
	if (size > len - (size_t)off)
		size = len - (size_t)off;
	memcpy(buf, hello_text + off, size);
	return (int)size;
}

static const struct fuse_path_operations hello_ops = {
	.getattr = hello_getattr,
	.readdir = hello_readdir,
	.open = hello_open,
	.read = hello_read,
};

int main(int argc, char *argv[])
{
	return fuse_main(argc, argv, &hello_ops, NULL);
}
