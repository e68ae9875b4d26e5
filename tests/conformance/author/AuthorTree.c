/*
 * Keeps the inodes and directory entries of a file system in heap memory and reports errors as
 * negative errno values. Directories point at nodes through growable arrays, and tree_add and
 * tree_remove keep link counts and times in step with those arrays. A node is freed through
 * tree_release_if_unused, which weighs links, open handles and lookups together. File contents
 * pass through tree_resize, which writes use to grow the buffer. Nothing here takes the lock, so a
 * caller must hold it across a lookup and the use of its result.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "AuthorTree.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

pthread_mutex_t tree_lock = PTHREAD_MUTEX_INITIALIZER;
static struct tree_node *root;
/* Number 1 belongs to the root, so other inodes start at 2. */
static uint64_t next_ino = 2;

void tree_touch(struct timespec *t) { clock_gettime(CLOCK_REALTIME, t); }

/* calloc leaves the contents, entries, attributes and counters empty. A directory starts at two
   links and anything else at one, which a caller that adds the name through tree_add has to allow
   for. */
static struct tree_node *make_node(uint64_t ino, mode_t mode, uid_t uid, gid_t gid)
{
	struct tree_node *node = calloc(1, sizeof(*node));
	if (!node)
		return NULL;
	node->ino = ino;
	node->mode = mode;
	node->nlink = S_ISDIR(mode) ? 2 : 1;
	node->uid = uid;
	node->gid = gid;
	tree_touch(&node->atime);
	node->mtime = node->ctime = node->atime;
	return node;
}

struct tree_node *tree_root(void)
{
	if (!root) {
		root = make_node(1, S_IFDIR | 0755, getuid(), getgid());
		/* Callers use the root without a NULL check, so failing to create it ends the process. */
		if (!root)
			abort();
	}
	return root;
}

struct tree_node *tree_new_node(mode_t mode, uid_t uid, gid_t gid)
{
	struct tree_node *node = make_node(next_ino, mode, uid, gid);
	/* A number is used up only when the allocation succeeded. */
	if (node)
		next_ino++;
	return node;
}

long tree_index(const struct tree_node *dir, const char *name)
{
	for (size_t i = 0; i < dir->entry_count; i++)
		if (strcmp(dir->entries[i].name, name) == 0)
			return (long)i;
	return -1;
}

struct tree_node *tree_find(const struct tree_node *dir, const char *name)
{
	long i = tree_index(dir, name);
	return i < 0 ? NULL : dir->entries[i].node;
}

/* Does not look for an existing entry of that name; callers check first, or the directory would
   hold it twice. */
int tree_add(struct tree_node *dir, const char *name, struct tree_node *node)
{
	struct tree_entry *grown = realloc(dir->entries, (dir->entry_count + 1) * sizeof(*grown));
	if (!grown)
		return -ENOMEM;
	/* Stored before the name is copied because realloc may have moved the array. If strdup then
	   fails, the count is unchanged and the extra slot is simply unused. */
	dir->entries = grown;
	char *copy = strdup(name);
	if (!copy)
		return -ENOMEM;
	dir->entries[dir->entry_count++] = (struct tree_entry){copy, node};
	/* A subdirectory's ".." is a link to its parent, so the parent's count goes up; for other
	   nodes the new name counts on the node. */
	if (S_ISDIR(node->mode))
		dir->nlink++;
	else
		node->nlink++;
	tree_touch(&dir->mtime);
	dir->ctime = dir->mtime;
	node->ctime = dir->mtime;
	return 0;
}

static void free_node(struct tree_node *node)
{
	for (size_t i = 0; i < node->xattr_count; i++) {
		free(node->xattrs[i].name);
		free(node->xattrs[i].value);
	}
	free(node->xattrs);
	free(node->entries);
	free(node->data);
	free(node);
}

void tree_release_if_unused(struct tree_node *node)
{
	if (node != root && node->nlink == 0 && node->open_count == 0 && node->lookups == 0)
		free_node(node);
}

void tree_remove(struct tree_node *dir, const char *name)
{
	long i = tree_index(dir, name);
	if (i < 0)
		return;
	struct tree_node *node = dir->entries[i].node;
	free(dir->entries[i].name);
	/* The last entry fills the gap, so order is not kept: removing a from a, b, c leaves c, b.
	   Indexes obtained earlier no longer hold. */
	dir->entries[i] = dir->entries[--dir->entry_count];
	if (S_ISDIR(node->mode)) {
		dir->nlink--;
		/* A directory has a single name, so losing it drops the whole count, its "." included. */
		node->nlink = 0;
	} else {
		node->nlink--;
	}
	tree_touch(&dir->mtime);
	dir->ctime = dir->mtime;
	node->ctime = dir->mtime;
	tree_release_if_unused(node);
}

int tree_resize(struct tree_node *node, size_t size)
{
	if (size > node->capacity) {
		/* Capacity doubles from 4096, so repeated small appends seldom reallocate: a size of 10000
		   goes through 8192 to 16384. */
		size_t capacity = node->capacity ? node->capacity : 4096;
		while (capacity < size)
			capacity *= 2;
		char *grown = realloc(node->data, capacity);
		if (!grown)
			return -ENOMEM;
		node->data = grown;
		node->capacity = capacity;
	}
	/* Shrinking leaves old bytes in the buffer. Clearing on growth keeps them from showing up
	   again and makes gaps read as zeros. */
	if (size > node->size)
		memset(node->data + node->size, 0, size - node->size);
	node->size = size;
	return 0;
}

int tree_write(struct tree_node *node, const char *buf, size_t size, off_t off)
{
	if (off < 0)
		return -EINVAL;
	/* Writing past the end grows the file first: 5 bytes at offset 100 of a 10-byte file give size
	   105, with zeros from 10 to 99. */
	if ((size_t)off + size > node->size) {
		int error = tree_resize(node, (size_t)off + size);
		if (error)
			return error;
	}
	memcpy(node->data + off, buf, size);
	tree_touch(&node->mtime);
	node->ctime = node->mtime;
	return (int)size;
}

size_t tree_read(const struct tree_node *node, char *buf, size_t size, off_t off)
{
	if (off < 0 || (size_t)off >= node->size)
		return 0;
	/* The check above ensures off is below size, so the subtraction cannot wrap. With 12 bytes
	   stored, reading 10 at offset 8 gives 4. */
	if (size > node->size - (size_t)off)
		size = node->size - (size_t)off;
	memcpy(buf, node->data + off, size);
	return size;
}

void tree_stat(const struct tree_node *node, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	st->st_ino = node->ino;
	st->st_mode = node->mode;
	st->st_nlink = node->nlink;
	st->st_uid = node->uid;
	st->st_gid = node->gid;
	st->st_rdev = node->rdev;
	st->st_size = (off_t)node->size;
	st->st_blksize = 4096;
	/* Blocks are units of 512 bytes, rounded up: 4097 bytes count as 9. */
	st->st_blocks = (blkcnt_t)((node->size + 511) / 512);
	st->st_atim = node->atime;
	st->st_mtim = node->mtime;
	st->st_ctim = node->ctime;
}

/* Nodes keep no pointer to their parent, so this searches down from dir through its
   subdirectories. A node counts as its own ancestor. */
static int is_ancestor(const struct tree_node *dir, const struct tree_node *node)
{
	if (dir == node)
		return 1;
	if (!S_ISDIR(dir->mode))
		return 0;
	for (size_t i = 0; i < dir->entry_count; i++)
		if (S_ISDIR(dir->entries[i].node->mode) && is_ancestor(dir->entries[i].node, node))
			return 1;
	return 0;
}

int tree_rename(struct tree_node *from_dir, const char *from, struct tree_node *to_dir, const char *to,
		unsigned flags)
{
	struct tree_node *node = tree_find(from_dir, from);
	struct tree_node *target = tree_find(to_dir, to);
	if (!node)
		return -ENOENT;
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if ((flags & RENAME_NOREPLACE) && target)
		return -EEXIST;
	if (flags & RENAME_EXCHANGE) {
		if (!target)
			return -ENOENT;
		/* Both names stay where they are and only their nodes are swapped, so nothing is allocated
		   or freed. */
		long i = tree_index(from_dir, from), j = tree_index(to_dir, to);
		from_dir->entries[i].node = target;
		to_dir->entries[j].node = node;
		/* Parents' counts change only when a directory trades places with a non-directory across
		   two parents: if node is the directory, to_dir gains one link and from_dir loses one. */
		if (S_ISDIR(node->mode) != S_ISDIR(target->mode) && from_dir != to_dir) {
			int delta = S_ISDIR(node->mode) ? 1 : -1;
			to_dir->nlink += delta;
			from_dir->nlink -= delta;
		}
		tree_touch(&node->ctime);
		target->ctime = node->ctime;
		return 0;
	}
	if (target == node)
		return 0; /* two names of one file: nothing happens */
	/* Moving a directory below itself would cut the whole branch off from the root. */
	if (S_ISDIR(node->mode) && is_ancestor(node, to_dir))
		return -EINVAL;
	if (target) {
		if (S_ISDIR(node->mode) && !S_ISDIR(target->mode))
			return -ENOTDIR;
		if (!S_ISDIR(node->mode) && S_ISDIR(target->mode))
			return -EISDIR;
		if (S_ISDIR(target->mode) && target->entry_count)
			return -ENOTEMPTY;
	}
	/* Hold the inode across its removal from the old name. */
	node->lookups++;
	/* The replaced name goes first so that to_dir never lists it twice. Its inode lives on if a
	   handle is still open. */
	if (target)
		tree_remove(to_dir, to);
	tree_remove(from_dir, from);
	int error = tree_add(to_dir, to, node);
	node->lookups--;
	/* tree_remove set a directory's count to 0 and tree_add did not restore it, so it is rebuilt
	   here: three subdirectories give 5. A file's count was lowered and raised again by the same
	   two calls. */
	if (S_ISDIR(node->mode))
		node->nlink = 2 + (nlink_t)0; /* its own "." and the parent's name */
	if (S_ISDIR(node->mode))
		for (size_t i = 0; i < node->entry_count; i++)
			if (S_ISDIR(node->entries[i].node->mode))
				node->nlink++;
	return error;
}

static long xattr_index(const struct tree_node *node, const char *name)
{
	for (size_t i = 0; i < node->xattr_count; i++)
		if (strcmp(node->xattrs[i].name, name) == 0)
			return (long)i;
	return -1;
}

int tree_setxattr(struct tree_node *node, const char *name, const char *value, size_t size, int flags)
{
	long i = xattr_index(node, name);
	if ((flags & XATTR_CREATE) && i >= 0)
		return -EEXIST;
	if ((flags & XATTR_REPLACE) && i < 0)
		return -ENODATA;
	/* malloc(0) may return NULL, which would make an empty value look like a lack of memory. */
	char *copy = malloc(size ? size : 1);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, value, size);
	if (i < 0) {
		struct tree_xattr *grown = realloc(node->xattrs, (node->xattr_count + 1) * sizeof(*grown));
		char *key = strdup(name);
		if (!grown || !key) {
			free(copy);
			free(key);
			/* A successful realloc has already released the old array, so the new one must be kept
			   even though the key could not be copied. */
			if (grown)
				node->xattrs = grown;
			return -ENOMEM;
		}
		node->xattrs = grown;
		node->xattrs[node->xattr_count++] = (struct tree_xattr){key, copy, size};
	} else {
		/* The old value is freed only now that its copy exists, so a failed allocation leaves the
		   attribute as it was. */
		free(node->xattrs[i].value);
		node->xattrs[i].value = copy;
		node->xattrs[i].size = size;
	}
	tree_touch(&node->ctime);
	return 0;
}

int tree_getxattr(const struct tree_node *node, const char *name, char *value, size_t size)
{
	long i = xattr_index(node, name);
	if (i < 0)
		return -ENODATA;
	if (size == 0)
		return (int)node->xattrs[i].size;
	/* A short buffer gets an error and no partial value. */
	if (size < node->xattrs[i].size)
		return -ERANGE;
	memcpy(value, node->xattrs[i].value, node->xattrs[i].size);
	return (int)node->xattrs[i].size;
}

int tree_listxattr(const struct tree_node *node, char *list, size_t size)
{
	/* The list is the names back to back, each with its NUL: "user.a" and "user.b" take 14 bytes.
	   The total is checked before copying begins. */
	size_t total = 0;
	for (size_t i = 0; i < node->xattr_count; i++)
		total += strlen(node->xattrs[i].name) + 1;
	if (size == 0)
		return (int)total;
	if (size < total)
		return -ERANGE;
	for (size_t i = 0; i < node->xattr_count; i++) {
		size_t n = strlen(node->xattrs[i].name) + 1;
		memcpy(list, node->xattrs[i].name, n);
		list += n;
	}
	return (int)total;
}

int tree_removexattr(struct tree_node *node, const char *name)
{
	long i = xattr_index(node, name);
	if (i < 0)
		return -ENODATA;
	free(node->xattrs[i].name);
	free(node->xattrs[i].value);
	/* As with directory entries, the last attribute moves into the gap, so the listing order can
	   change. */
	node->xattrs[i] = node->xattrs[--node->xattr_count];
	tree_touch(&node->ctime);
	return 0;
}
