/* An in-memory file system on the path interface, run by fuse_main with its
 * threads, as authors write one from the README and the headers. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <orvelfs3/fuse.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "AuthorTree.h"

/* The node at path and, when parent is given, its directory and last name. */
static struct tree_node *resolve(const char *path, struct tree_node **parent, const char **last)
{
	/* The walk begins at the root with no parent, so the path "/" yields the root node together
	   with a NULL parent and a NULL last name. */
	struct tree_node *node = tree_root(), *dir = NULL;
	char name[256];
	const char *p = path;
	if (last)
		*last = NULL;
	while (*p == '/')
		p++;
	while (*p) {
		const char *end = strchr(p, '/');
		size_t length = end ? (size_t)(end - p) : strlen(p);
		/* Room for the terminator limits a component to 255 bytes, the same limit author_statfs
		   reports as f_namemax. A component below something that is not a directory ends the walk
		   as well. */
		if (length >= sizeof(name) || !node || !S_ISDIR(node->mode))
			return NULL;
		memcpy(name, p, length);
		name[length] = '\0';
		dir = node;
		/* This points into the caller's path, not at the local name buffer, which is gone on
		   return. It is usable only while path is, and tree_add makes its own copy. */
		if (last)
			*last = p;
		node = tree_find(dir, name);
		p += length;
		while (*p == '/')
			p++;
		/* A missing component with more path behind it means the directory is missing, so parent
		   becomes NULL. For "/a/b", a missing "a" gives a NULL parent, while a missing "b" gives
		   the node of "a" as parent and "b" as last. That is how make, do_rename and do_link tell
		   a free name from a missing directory. */
		if (*p && !node)
			return dir = NULL, (parent ? (*parent = NULL) : NULL), NULL;
	}
	if (parent)
		*parent = dir;
	return node;
}

/* Evaluates expr with tree_lock held and saves its int result before unlocking. The do_ helpers
   and make expect the lock to be held already, so they must not call an author_ handler that takes
   it: the same thread would lock the mutex twice. */
#define LOCKED(expr)                                                                                   \
	({                                                                                             \
		pthread_mutex_lock(&tree_lock);                                                        \
		int locked_result = (expr);                                                            \
		pthread_mutex_unlock(&tree_lock);                                                      \
		locked_result;                                                                         \
	})

static int do_getattr(const char *path, struct stat *st)
{
	struct tree_node *node = resolve(path, NULL, NULL);
	if (!node)
		return -ENOENT;
	tree_stat(node, st);
	return 0;
}

static int author_getattr(const char *path, fuse_fs_attr_t *st, struct fuse_open_info *fi)
{
	(void)fi;
	return LOCKED(do_getattr(path, st));
}

static int do_readdir(const char *path, void *buf, fuse_fill_dir_fn fill)
{
	struct tree_node *dir = resolve(path, NULL, NULL);
	if (!dir)
		return -ENOENT;
	if (!S_ISDIR(dir->mode))
		return -ENOTDIR;
	/* Each fill passes offset 0 and author_readdir ignores off, so one call hands over the whole
	   directory from its start. The two dot names are not stored as entries and have to be added
	   here. */
	fill(buf, ".", NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	fill(buf, "..", NULL, 0, FUSE_FILL_DIR_DEFAULTS);
	for (size_t i = 0; i < dir->entry_count; i++) {
		struct stat st;
		tree_stat(dir->entries[i].node, &st);
		/* A nonzero result from fill stops the listing early, and what was filled so far still
		   counts as success. */
		if (fill(buf, dir->entries[i].name, &st, 0, FUSE_FILL_DIR_DEFAULTS))
			break;
	}
	return 0;
}

static int author_readdir(const char *path, void *buf, fuse_fill_dir_fn fill, off_t off, struct fuse_open_info *fi,
			  enum fuse_readdir_flags flags)
{
	(void)off, (void)fi, (void)flags;
	return LOCKED(do_readdir(path, buf, fill));
}

/* Common path for mkdir, mknod, symlink and create. The name must be free and its directory must
   exist; target is non-NULL only for a symbolic link, and made, when given, receives the new node. */
static int make(const char *path, mode_t mode, dev_t rdev, const char *target, struct tree_node **made)
{
	struct tree_node *dir;
	const char *name;
	if (resolve(path, &dir, &name))
		return -EEXIST;
	if (!dir || !name)
		return -ENOENT;
	/* The inode belongs to the user and group behind the request, not to those of this process. */
	struct fuse_call_context *who = fuse_get_context();
	struct tree_node *node = tree_new_node(mode, who->uid, who->gid);
	if (!node)
		return -ENOMEM;
	node->rdev = rdev;
	/* make_node starts a file at one link, but tree_add counts the name too. Starting from 0, a
	   new file ends at 1 instead of 2. */
	node->nlink = 0;
	if (S_ISDIR(mode))
		node->nlink = 1; /* tree_add counts the parent's name for directories on the parent */
	if (target) {
		node->data = strdup(target);
		/* The terminator that strdup adds is not counted: a target "abc" gives 3 for both fields,
		   so tree_stat reports the length of the target. */
		node->size = node->capacity = strlen(target);
	}
	int error = tree_add(dir, name, node);
	/* For a directory tree_add raises only the parent's count, so its own is set here: one for its
	   name and one for its ".". */
	if (S_ISDIR(mode))
		node->nlink = 2;
	if (made)
		*made = node;
	return error;
}

/* The mask keeps the permission, set-id and sticky bits; the file type comes from the operation
   itself, as in do_create. */
static int author_mkdir(const char *path, mode_t mode) { return LOCKED(make(path, S_IFDIR | (mode & 07777), 0, NULL, NULL)); }
/* The mode goes through unmasked because it carries the file type that mknod was asked for. */
static int author_mknod(const char *path, mode_t mode, dev_t rdev) { return LOCKED(make(path, mode, rdev, NULL, NULL)); }
static int author_symlink(const char *target, const char *path)
{
	return LOCKED(make(path, S_IFLNK | 0777, 0, target, NULL));
}

/* Creates and opens in one locked step, so no other request can remove the file between the two.
   The node is used only after make reports success. */
static int do_create(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	struct tree_node *node;
	int error = make(path, S_IFREG | (mode & 07777), 0, NULL, &node);
	if (error)
		return error;
	node->open_count++;
	/* The handle is the node's address. It stays valid because tree_release_if_unused frees
	   nothing while open_count is above 0. */
	fi->fh = (uint64_t)(uintptr_t)node;
	return 0;
}

static int author_create(const char *path, mode_t mode, struct fuse_open_info *fi) { return LOCKED(do_create(path, mode, fi)); }

/* Serves unlink with directory 0 and rmdir with directory 1. Each refuses the other's kind of
   node, and rmdir also refuses a directory that still has entries. */
static int do_remove(const char *path, int directory)
{
	struct tree_node *dir;
	const char *name;
	struct tree_node *node = resolve(path, &dir, &name);
	if (!node)
		return -ENOENT;
	if (directory && !S_ISDIR(node->mode))
		return -ENOTDIR;
	if (!directory && S_ISDIR(node->mode))
		return -EISDIR;
	if (directory && node->entry_count)
		return -ENOTEMPTY;
	/* This may free the node at once if no handle holds it, so node must not be used afterwards. */
	tree_remove(dir, name);
	return 0;
}

static int author_unlink(const char *path) { return LOCKED(do_remove(path, 0)); }
static int author_rmdir(const char *path) { return LOCKED(do_remove(path, 1)); }

static int do_rename(const char *from, const char *to, unsigned flags)
{
	struct tree_node *from_dir, *to_dir;
	const char *from_name, *to_name;
	if (!resolve(from, &from_dir, &from_name))
		return -ENOENT;
	/* The returned node is ignored since the new name may be free or taken; tree_rename decides
	   what that means under flags. Only its directory has to exist. */
	resolve(to, &to_dir, &to_name);
	if (!to_dir || !to_name)
		return -ENOENT;
	return tree_rename(from_dir, from_name, to_dir, to_name, flags);
}

static int author_rename(const char *from, const char *to, unsigned flags) { return LOCKED(do_rename(from, to, flags)); }

static int do_link(const char *from, const char *to)
{
	struct tree_node *node = resolve(from, NULL, NULL), *dir;
	const char *name;
	if (!node)
		return -ENOENT;
	/* A second name for a directory could make the tree a loop, which the recursion in is_ancestor
	   relies on not meeting. */
	if (S_ISDIR(node->mode))
		return -EPERM;
	if (resolve(to, &dir, &name))
		return -EEXIST;
	if (!dir || !name)
		return -ENOENT;
	/* The same node is entered under another name, and tree_add raises its link count. */
	return tree_add(dir, name, node);
}

static int author_link(const char *from, const char *to) { return LOCKED(do_link(from, to)); }

static int do_readlink(const char *path, char *buf, size_t size)
{
	struct tree_node *node = resolve(path, NULL, NULL);
	if (!node)
		return -ENOENT;
	if (!S_ISLNK(node->mode))
		return -EINVAL;
	/* One byte is kept for the terminator, and a longer target is cut without an error: with size
	   5, a target of 10 bytes gives 4 bytes and a NUL. */
	size_t n = node->size < size - 1 ? node->size : size - 1;
	memcpy(buf, node->data, n);
	buf[n] = '\0';
	return 0;
}

static int author_readlink(const char *path, char *buf, size_t size) { return LOCKED(do_readlink(path, buf, size)); }

/* Prefers the open handle to the path, so a change through a handle still reaches a file whose
   name was removed or now belongs to another inode. */
static struct tree_node *node_of(const char *path, struct fuse_open_info *fi)
{
	return fi && fi->fh ? (struct tree_node *)(uintptr_t)fi->fh : resolve(path, NULL, NULL);
}

static int do_chmod(const char *path, mode_t mode, struct fuse_open_info *fi)
{
	struct tree_node *node = node_of(path, fi);
	if (!node)
		return -ENOENT;
	/* Only the low bits change and the file type stays: 0100644 with a mode of 0600 becomes
	   0100600. */
	node->mode = (node->mode & S_IFMT) | (mode & 07777);
	tree_touch(&node->ctime);
	return 0;
}

static int author_chmod(const char *path, mode_t mode, struct fuse_open_info *fi) { return LOCKED(do_chmod(path, mode, fi)); }

static int do_chown(const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi)
{
	struct tree_node *node = node_of(path, fi);
	if (!node)
		return -ENOENT;
	/* An id of -1 means leave it as it is, so user and group can be changed separately. */
	if (uid != (uid_t)-1)
		node->uid = uid;
	if (gid != (gid_t)-1)
		node->gid = gid;
	tree_touch(&node->ctime);
	return 0;
}

static int author_chown(const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi)
{
	return LOCKED(do_chown(path, uid, gid, fi));
}

static int do_truncate(const char *path, off_t size, struct fuse_open_info *fi)
{
	struct tree_node *node = node_of(path, fi);
	if (!node)
		return -ENOENT;
	if (S_ISDIR(node->mode))
		return -EISDIR;
	/* Growing fills the new part with zeros; shrinking keeps the buffer for later writes. */
	int error = tree_resize(node, (size_t)size);
	tree_touch(&node->mtime);
	node->ctime = node->mtime;
	return error;
}

static int author_truncate(const char *path, off_t size, struct fuse_open_info *fi)
{
	return LOCKED(do_truncate(path, size, fi));
}

static int do_utimens(const char *path, const struct timespec tv[2], struct fuse_open_info *fi)
{
	struct tree_node *node = node_of(path, fi);
	if (!node)
		return -ENOENT;
	struct timespec now;
	/* The clock is read once, so atime, mtime and ctime get the same instant when both times ask
	   for now. */
	tree_touch(&now);
	struct timespec *times[2] = {&node->atime, &node->mtime};
	/* Index 0 is the access time and 1 the modification time. The special values sit in tv_nsec,
	   so it is checked before the pair is taken as a time. */
	for (int i = 0; i < 2; i++) {
		if (tv[i].tv_nsec == UTIME_OMIT)
			continue;
		*times[i] = tv[i].tv_nsec == UTIME_NOW ? now : tv[i];
	}
	node->ctime = now;
	return 0;
}

static int author_utimens(const char *path, const struct timespec tv[2], struct fuse_open_info *fi)
{
	return LOCKED(do_utimens(path, tv, fi));
}

static int do_open(const char *path, struct fuse_open_info *fi)
{
	struct tree_node *node = resolve(path, NULL, NULL);
	if (!node)
		return -ENOENT;
	/* Truncation happens under the same lock as the lookup, before the handle is handed out. */
	if (fi->flags & O_TRUNC) {
		tree_resize(node, 0);
		tree_touch(&node->mtime);
		node->ctime = node->mtime;
	}
	/* Each open adds one and do_release takes one away; the count keeps an unlinked file readable
	   until its last handle closes. */
	node->open_count++;
	fi->fh = (uint64_t)(uintptr_t)node;
	return 0;
}

static int author_open(const char *path, struct fuse_open_info *fi) { return LOCKED(do_open(path, fi)); }

/* Works from the handle alone, so reading goes on after the name is gone. At or past the end of
   the file the result is 0. */
static int do_read(char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	struct tree_node *node = (struct tree_node *)(uintptr_t)fi->fh;
	return (int)tree_read(node, buf, size, off);
}

static int author_read(const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)path;
	return LOCKED(do_read(buf, size, off, fi));
}

static int do_write(const char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	struct tree_node *node = (struct tree_node *)(uintptr_t)fi->fh;
	/* The end is looked up while the lock is held, so two appending writers cannot pick the same
	   offset and overwrite each other. */
	if (fi->flags & O_APPEND)
		off = (off_t)node->size;
	return tree_write(node, buf, size, off);
}

static int author_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)path;
	return LOCKED(do_write(buf, size, off, fi));
}

static int do_release(struct fuse_open_info *fi)
{
	struct tree_node *node = (struct tree_node *)(uintptr_t)fi->fh;
	/* The count must drop before the check, or the last handle of an unlinked file would still
	   look open and the node would stay in memory. */
	node->open_count--;
	tree_release_if_unused(node);
	return 0;
}

static int author_release(const char *path, struct fuse_open_info *fi)
{
	(void)path;
	return LOCKED(do_release(fi));
}

/* The contents live only in memory, so there is nothing to flush. */
static int author_fsync(const char *path, int datasync, struct fuse_open_info *fi)
{
	(void)path, (void)datasync, (void)fi;
	return 0;
}

/* Fixed figures that do not follow the tree, so no lock is needed. 1 << 20 blocks of 4096 bytes
   make 4 GiB, shown as wholly free however much is stored. */
static int author_statfs(const char *path, fuse_fs_statfs_t *st)
{
	(void)path;
	memset(st, 0, sizeof(*st));
	st->f_bsize = st->f_frsize = 4096;
	st->f_blocks = st->f_bfree = st->f_bavail = 1 << 20;
	st->f_files = st->f_ffree = 1 << 20;
	st->f_namemax = 255;
	return 0;
}

/* Looks up path and evaluates call under one lock, so the node cannot be freed in between. The
   call argument has to name the macro's own variable, with_node, and is not evaluated when the
   path is missing. */
#define WITH_NODE(path, call)                                                                          \
	({                                                                                             \
		pthread_mutex_lock(&tree_lock);                                                        \
		struct tree_node *with_node = resolve(path, NULL, NULL);                               \
		int with_result = with_node ? (call) : -ENOENT;                                        \
		pthread_mutex_unlock(&tree_lock);                                                      \
		with_result;                                                                           \
	})

static int author_setxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
	return WITH_NODE(path, tree_setxattr(with_node, name, value, size, flags));
}
static int author_getxattr(const char *path, const char *name, char *value, size_t size)
{
	return WITH_NODE(path, tree_getxattr(with_node, name, value, size));
}
static int author_listxattr(const char *path, char *list, size_t size)
{
	return WITH_NODE(path, tree_listxattr(with_node, list, size));
}
static int author_removexattr(const char *path, const char *name)
{
	return WITH_NODE(path, tree_removexattr(with_node, name));
}

/* The table ties each operation to the handler that does its own locking; the do_ helpers never
   appear here because they would run unlocked. */
static const struct fuse_path_operations author_ops = {
	.getattr = author_getattr,
	.readlink = author_readlink,
	.mknod = author_mknod,
	.mkdir = author_mkdir,
	.unlink = author_unlink,
	.rmdir = author_rmdir,
	.symlink = author_symlink,
	.rename = author_rename,
	.link = author_link,
	.chmod = author_chmod,
	.chown = author_chown,
	.truncate = author_truncate,
	.open = author_open,
	.read = author_read,
	.write = author_write,
	.statfs = author_statfs,
	.release = author_release,
	.fsync = author_fsync,
	.setxattr = author_setxattr,
	.getxattr = author_getxattr,
	.listxattr = author_listxattr,
	.removexattr = author_removexattr,
	.readdir = author_readdir,
	.create = author_create,
	.utimens = author_utimens,
};

int main(int argc, char *argv[])
{
	/* tree_root creates the root on first use without locking, so it is called here, before
	   fuse_main starts serving requests. */
	tree_root();
	return fuse_main(argc, argv, &author_ops, NULL);
}
