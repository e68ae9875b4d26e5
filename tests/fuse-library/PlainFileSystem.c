/* A file system as people often write one on the path interface: one flat directory of
 * files in memory, made with mknod (no create), no changes of mode, owner or times, and
 * a rename that refuses every flag. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "orvelfs3/fuse.h"

#define PLAIN_FILES 64

/* A slot is free exactly when name is NULL. Both pointers are heap blocks owned by the slot, and
   data stays NULL until the first resize. */
struct plain_file {
	char *name;
	char *data;
	size_t size;
	/* Permission bits only; plain_getattr adds S_IFREG. */
	mode_t mode;
};

static struct plain_file files[PLAIN_FILES];

/* Names are stored without the leading slash, hence path + 1. The result points into the table, so
   it stays usable only until the slot is dropped. */
static struct plain_file *plain_find(const char *path)
{
	for (int i = 0; i < PLAIN_FILES; i++)
		if (files[i].name && strcmp(files[i].name, path + 1) == 0)
			return &files[i];
	return NULL;
}

static void plain_drop(struct plain_file *file)
{
	free(file->name);
	free(file->data);
	/* Clearing name is what frees the slot; clearing data and size lets plain_mknod reuse it
	   without setting them. */
	memset(file, 0, sizeof(*file));
}

static int plain_getattr(const char *path, fuse_fs_attr_t *attr, struct fuse_open_info *fi)
{
	(void)fi;
	memset(attr, 0, sizeof(*attr));
	/* The root has no slot in the table, so it has to be answered before the lookup. */
	if (strcmp(path, "/") == 0) {
		attr->st_mode = S_IFDIR | 0777;
		attr->st_nlink = 2;
		return 0;
	}
	struct plain_file *file = plain_find(path);
	if (!file)
		return -ENOENT;
	attr->st_mode = S_IFREG | file->mode;
	attr->st_nlink = 1;
	attr->st_size = (off_t)file->size;
	return 0;
}

static int plain_readdir(const char *path, void *buf, fuse_fill_dir_fn fill, off_t off,
			 struct fuse_open_info *fi, enum fuse_readdir_flags flags)
{
	(void)off;
	(void)fi;
	(void)flags;
	if (strcmp(path, "/") != 0)
		return -ENOTDIR;
	/* Offset 0 in each call asks the library to collect the whole listing in one pass, which is
	   why off can be ignored. */
	fill(buf, ".", NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	fill(buf, "..", NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	for (int i = 0; i < PLAIN_FILES; i++)
		if (files[i].name)
			fill(buf, files[i].name, NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	return 0;
}

static int plain_mknod(const char *path, mode_t mode, dev_t rdev)
{
	(void)rdev;
	if (!S_ISREG(mode))
		return -EPERM;
	if (plain_find(path))
		return -EEXIST;
	for (int i = 0; i < PLAIN_FILES; i++) {
		if (!files[i].name) {
			/* If strdup fails, name stays NULL and the slot is still free. */
			files[i].name = strdup(path + 1);
			files[i].mode = mode & 07777;
			return files[i].name ? 0 : -ENOMEM;
		}
	}
	return -ENOSPC;
}

static int plain_open(const char *path, struct fuse_open_info *fi)
{
	(void)fi;
	return plain_find(path) ? 0 : -ENOENT;
}

static int plain_read(const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	struct plain_file *file = plain_find(path);
	if (!file)
		return -ENOENT;
	/* Must come before the subtraction below, which would wrap for an offset past the end. It also
	   covers an empty file whose data is NULL. With 10 bytes stored, reading 4096 at offset 8
	   gives 2. */
	if ((size_t)off >= file->size)
		return 0;
	if (size > file->size - (size_t)off)
		size = file->size - (size_t)off;
	memcpy(buf, file->data + off, size);
	return (int)size;
}

static int plain_resize(struct plain_file *file, size_t size)
{
	/* realloc with size 0 may return NULL, which would look like a failure, so at least one byte
	   is requested. On a real failure the old block and size stay in place. */
	char *data = realloc(file->data, size ? size : 1);
	if (!data)
		return -ENOMEM;
	/* Growth must read as zeros, and realloc leaves the new tail undefined. */
	if (size > file->size)
		memset(data + file->size, 0, size - file->size);
	file->data = data;
	file->size = size;
	return 0;
}

static int plain_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	struct plain_file *file = plain_find(path);
	if (!file)
		return -ENOENT;
	/* Only grows the file. Writing 4 bytes at offset 10 of a 6-byte file resizes it to 14, and
	   bytes 6 to 9 read as zero. */
	if ((size_t)off + size > file->size) {
		int error = plain_resize(file, (size_t)off + size);
		if (error)
			return error;
	}
	memcpy(file->data + off, buf, size);
	return (int)size;
}

static int plain_truncate(const char *path, off_t size, struct fuse_open_info *fi)
{
	(void)fi;
	struct plain_file *file = plain_find(path);
	return file ? plain_resize(file, (size_t)size) : -ENOENT;
}

static int plain_unlink(const char *path)
{
	struct plain_file *file = plain_find(path);
	if (!file)
		return -ENOENT;
	plain_drop(file);
	return 0;
}

static int plain_rename(const char *from, const char *to, unsigned int flags)
{
	if (flags)
		return -EINVAL;
	struct plain_file *file = plain_find(from);
	if (!file)
		return -ENOENT;
	/* Copied before anything is dropped, so running out of memory leaves both files as they were. */
	char *name = strdup(to + 1);
	if (!name)
		return -ENOMEM;
	struct plain_file *replaced = plain_find(to);
	/* Renaming a file to its own name finds the same slot; dropping it would lose the contents. */
	if (replaced && replaced != file)
		plain_drop(replaced);
	free(file->name);
	file->name = name;
	return 0;
}

static const struct fuse_path_operations plain_ops = {
	.getattr = plain_getattr,
	.readdir = plain_readdir,
	.mknod = plain_mknod,
	.open = plain_open,
	.read = plain_read,
	.write = plain_write,
	.truncate = plain_truncate,
	.unlink = plain_unlink,
	.rename = plain_rename,
};

int main(int argc, char *argv[])
{
	return fuse_main(argc, argv, &plain_ops, NULL);
}
