/* An in-memory tree of inodes as file-system authors keep one: directories hold
 * names of inodes, an inode lives while it has a name or an open handle. Not
 * thread-safe: callers hold tree_lock. */
#ifndef AUTHOR_TREE_H
#define AUTHOR_TREE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

struct tree_xattr {
	char *name;
	char *value;
	size_t size;
};

struct tree_entry {
	char *name;
	struct tree_node *node;
};

struct tree_node {
	uint64_t ino;
	mode_t mode;
	nlink_t nlink;
	uid_t uid;
	gid_t gid;
	dev_t rdev;
	struct timespec atime, mtime, ctime;
	char *data; /* contents, or a link's target */
	size_t size, capacity;
	struct tree_entry *entries; /* a directory's names */
	size_t entry_count;
	struct tree_xattr *xattrs;
	size_t xattr_count;
	unsigned open_count;
	uint64_t lookups; /* what the kernel holds (low level only) */
};

extern pthread_mutex_t tree_lock;

struct tree_node *tree_root(void);
/* Fresh inodes get numbers from 2 up, never reused. */
struct tree_node *tree_new_node(mode_t mode, uid_t uid, gid_t gid);
struct tree_node *tree_find(const struct tree_node *dir, const char *name);
/* Index of name in dir, or -1. */
long tree_index(const struct tree_node *dir, const char *name);
/* 0 or -errno. */
int tree_add(struct tree_node *dir, const char *name, struct tree_node *node);
/* Drops the name; the inode goes once it has no name, handle or lookup left. */
void tree_remove(struct tree_node *dir, const char *name);
void tree_release_if_unused(struct tree_node *node);
int tree_resize(struct tree_node *node, size_t size);
int tree_write(struct tree_node *node, const char *buf, size_t size, off_t off);
size_t tree_read(const struct tree_node *node, char *buf, size_t size, off_t off);
void tree_stat(const struct tree_node *node, struct stat *st);
void tree_touch(struct timespec *t);
/* rename(2) semantics between two directories, flags as renameat2; 0 or -errno. */
int tree_rename(struct tree_node *from_dir, const char *from, struct tree_node *to_dir, const char *to,
		unsigned flags);
int tree_setxattr(struct tree_node *node, const char *name, const char *value, size_t size, int flags);
/* The value's size, or -errno; size 0 asks for the size. */
int tree_getxattr(const struct tree_node *node, const char *name, char *value, size_t size);
int tree_listxattr(const struct tree_node *node, char *list, size_t size);
int tree_removexattr(struct tree_node *node, const char *name);

#endif
