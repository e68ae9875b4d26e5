/* passthrough_ll: a low-level file system that mirrors a directory. Each
 * node the peer knows holds a descriptor of the backing object, so requests
 * work relative to it instead of rebuilding paths; reads hand the library a
 * descriptor buffer and writes copy the request's buffer vector straight
 * into the backing file.
 *
 * What it costs: one descriptor per node the peer knows (until the peer
 * forgets it), and one more per open file or directory. A long listing
 * holds one per entry, so at start the soft limit on descriptors is raised
 * to the hard one; a stock soft limit of 1024 would end a listing or a run
 * of creates with EMFILE after about a thousand files.
 *
 * Usage: passthrough_ll -o source=DIR [-s] [-f] [-d] MOUNTPOINT   (or /dev/fd/N) */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "orvelfs3/fuse_buf.h"
#include "orvelfs3/fuse_lowlevel.h"
#include "orvelfs3/fuse_opt.h"

/* A backing object the peer knows: its O_PATH descriptor and how many
 * lookups the peer has not yet forgotten. */
struct node {
	int fd;
	dev_t dev;
	ino_t ino;
	uint64_t nlookup;
	fuse_ino_t id;
	struct node *next_same_hash;
};

/* Nodes by id: slot i holds id i + 2 (1 is the root). An id is checked
 * against the table, so a stale or made-up one from the peer finds nothing.
 * Nodes are also found by backing identity through a hash of chains: a
 * lookup must not walk every node the peer holds. */
struct mirror {
	pthread_mutex_t lock;
	struct node root;
	struct node **slots;
	size_t count;
	size_t used;
	size_t first_free; /* no free slot below it */
	struct node **buckets;
	size_t bucket_count; /* a power of two, or 0 */
};

static struct mirror mirror = {PTHREAD_MUTEX_INITIALIZER, {-1, 0, 0, 2, FUSE_ROOT_ID, NULL}, NULL, 0, 0, 0, NULL, 0};

static size_t hash_of(dev_t dev, ino_t ino)
{
	uint64_t h = (uint64_t)ino * 0x9E3779B97F4A7C15ull ^ (uint64_t)dev * 0xC2B2AE3D27D4EB4Full;
	return (size_t)(h ^ (h >> 29));
}

/* Under mirror.lock. */
static struct node **chain_of(dev_t dev, ino_t ino)
{
	return &mirror.buckets[hash_of(dev, ino) & (mirror.bucket_count - 1)];
}

/* Under mirror.lock: the node of a backing object, or NULL. */
static struct node *find_by_identity(dev_t dev, ino_t ino)
{
	if (!mirror.bucket_count)
		return NULL;
	for (struct node *n = *chain_of(dev, ino); n; n = n->next_same_hash)
		if (n->dev == dev && n->ino == ino)
			return n;
	return NULL;
}

/* Under mirror.lock: 0, or -1 when out of memory. */
static int grow_buckets(void)
{
	const size_t grown = mirror.bucket_count ? mirror.bucket_count * 2 : 64;
	struct node **buckets = calloc(grown, sizeof(*buckets));
	if (!buckets)
		return -1;
	for (size_t i = 0; i < mirror.bucket_count; i++) {
		struct node *n = mirror.buckets[i];
		while (n) {
			struct node *next = n->next_same_hash;
			struct node **chain = &buckets[hash_of(n->dev, n->ino) & (grown - 1)];
			n->next_same_hash = *chain;
			*chain = n;
			n = next;
		}
	}
	free(mirror.buckets);
	mirror.buckets = buckets;
	mirror.bucket_count = grown;
	return 0;
}

/* Under mirror.lock. */
static void unhash(struct node *n)
{
	struct node **link = chain_of(n->dev, n->ino);
	while (*link != n)
		link = &(*link)->next_same_hash;
	*link = n->next_same_hash;
}

/* Under mirror.lock. */
static struct node *node_of(fuse_ino_t ino)
{
	if (ino == FUSE_ROOT_ID)
		return &mirror.root;
	if (ino < 2 || ino - 2 >= mirror.count)
		return NULL;
	return mirror.slots[ino - 2];
}

/* The descriptor of a node the peer names, or -1 (calls on it then fail
 * with EBADF) for an id it does not hold. */
static int fd_of(fuse_ino_t ino)
{
	pthread_mutex_lock(&mirror.lock);
	const struct node *n = node_of(ino);
	const int fd = n ? n->fd : -1;
	pthread_mutex_unlock(&mirror.lock);
	return fd;
}

/* Under mirror.lock: the id of a new node, 0 when out of memory. */
static fuse_ino_t add_node(struct node *n)
{
	if (mirror.used >= mirror.bucket_count && grow_buckets() != 0)
		return 0;
	size_t i = mirror.first_free;
	while (i < mirror.count && mirror.slots[i])
		i++;
	if (i == mirror.count) {
		const size_t grown = mirror.count ? mirror.count * 2 : 64;
		struct node **slots = realloc(mirror.slots, grown * sizeof(*slots));
		if (!slots)
			return 0;
		memset(slots + mirror.count, 0, (grown - mirror.count) * sizeof(*slots));
		mirror.slots = slots;
		mirror.count = grown;
	}
	mirror.slots[i] = n;
	mirror.first_free = i + 1;
	mirror.used++;
	n->id = (fuse_ino_t)i + 2;
	struct node **chain = chain_of(n->dev, n->ino);
	n->next_same_hash = *chain;
	*chain = n;
	return n->id;
}

/* "/proc/self/fd/N": names a node for calls that take no descriptor. */
static void proc_path(int fd, char out[64])
{
	snprintf(out, 64, "/proc/self/fd/%d", fd);
}

/* Finds or adds the node of name in parent and counts one lookup. */
static int find_node(fuse_ino_t parent, const char *name, struct fuse_entry_reply *e)
{
	memset(e, 0, sizeof(*e));
	const int fd = openat(fd_of(parent), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return errno;
	if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
		const int err = errno;
		close(fd);
		return err;
	}
	pthread_mutex_lock(&mirror.lock);
	fuse_ino_t id = 0;
	const struct node *known = find_by_identity(e->attr.st_dev, e->attr.st_ino);
	if (known) {
		id = known->id;
		close(fd);
	} else {
		struct node *n = calloc(1, sizeof(*n));
		if (n) {
			n->fd = fd;
			n->dev = e->attr.st_dev;
			n->ino = e->attr.st_ino;
			id = add_node(n);
		}
		if (!id) {
			pthread_mutex_unlock(&mirror.lock);
			free(n);
			close(fd);
			return ENOMEM;
		}
	}
	node_of(id)->nlookup++;
	pthread_mutex_unlock(&mirror.lock);
	e->ino = id;
	e->attr_timeout = 1.0;
	e->entry_timeout = 1.0;
	return 0;
}

static void forget_one(fuse_ino_t ino, uint64_t nlookup)
{
	if (ino == FUSE_ROOT_ID)
		return;
	pthread_mutex_lock(&mirror.lock);
	struct node *n = node_of(ino);
	if (n) {
		n->nlookup = nlookup < n->nlookup ? n->nlookup - nlookup : 0;
		if (n->nlookup == 0) {
			unhash(n);
			mirror.slots[ino - 2] = NULL;
			mirror.used--;
			if (ino - 2 < mirror.first_free)
				mirror.first_free = ino - 2;
			close(n->fd);
			free(n);
		}
	}
	pthread_mutex_unlock(&mirror.lock);
}

static void reply_entry_or_err(fuse_req_t req, fuse_ino_t parent, const char *name, int err)
{
	struct fuse_entry_reply e;
	if (!err)
		err = find_node(parent, name, &e);
	if (err)
		fuse_reply_err(req, err);
	else
		fuse_reply_entry(req, &e);
}

static void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	reply_entry_or_err(req, parent, name, 0);
}

static void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
	forget_one(ino, nlookup);
	fuse_reply_none(req);
}

static void ll_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets)
{
	for (size_t i = 0; i < count; i++)
		forget_one(forgets[i].ino, forgets[i].nlookup);
	fuse_reply_none(req);
}

static void ll_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)fi;
	struct stat st;
	if (fstatat(fd_of(ino), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
		fuse_reply_err(req, errno);
	else
		fuse_reply_attr(req, &st, 1.0);
}

static void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_open_info *fi)
{
	const int fd = fd_of(ino);
	char path[64];
	proc_path(fd, path);
	int res = 0;
	if (to_set & FUSE_SET_ATTR_MODE)
		res = fi ? fchmod((int)fi->fh, attr->st_mode) : chmod(path, attr->st_mode);
	if (res == 0 && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
		const uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1;
		const gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1;
		res = fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
	}
	/* the change time alone (chown(f, -1, -1)): only a change stamps it here too */
	if (res == 0 && to_set == FUSE_SET_ATTR_CTIME)
		res = fchownat(fd, "", (uid_t)-1, (gid_t)-1, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
	if (res == 0 && (to_set & FUSE_SET_ATTR_SIZE))
		res = fi ? ftruncate((int)fi->fh, attr->st_size) : truncate(path, attr->st_size);
	if (res == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW))) {
		struct timespec tv[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
		if (to_set & FUSE_SET_ATTR_ATIME_NOW)
			tv[0].tv_nsec = UTIME_NOW;
		else if (to_set & FUSE_SET_ATTR_ATIME)
			tv[0] = attr->st_atim;
		if (to_set & FUSE_SET_ATTR_MTIME_NOW)
			tv[1].tv_nsec = UTIME_NOW;
		else if (to_set & FUSE_SET_ATTR_MTIME)
			tv[1] = attr->st_mtim;
		res = fi ? futimens((int)fi->fh, tv) : utimensat(AT_FDCWD, path, tv, 0);
	}
	if (res != 0)
		fuse_reply_err(req, errno);
	else
		ll_getattr(req, ino, fi);
}

static void ll_readlink(fuse_req_t req, fuse_ino_t ino)
{
	char target[PATH_MAX + 1];
	const ssize_t n = readlinkat(fd_of(ino), "", target, PATH_MAX);
	if (n < 0) {
		fuse_reply_err(req, errno);
		return;
	}
	target[n] = '\0';
	fuse_reply_readlink(req, target);
}

static void ll_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
	const int res = mknodat(fd_of(parent), name, mode, rdev);
	reply_entry_or_err(req, parent, name, res == 0 ? 0 : errno);
}

static void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
	const int res = mkdirat(fd_of(parent), name, mode);
	reply_entry_or_err(req, parent, name, res == 0 ? 0 : errno);
}

static void ll_symlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
	const int res = symlinkat(target, fd_of(parent), name);
	reply_entry_or_err(req, parent, name, res == 0 ? 0 : errno);
}

static void ll_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
	char path[64];
	proc_path(fd_of(ino), path);
	const int res = linkat(AT_FDCWD, path, fd_of(newparent), newname, AT_SYMLINK_FOLLOW);
	reply_entry_or_err(req, newparent, newname, res == 0 ? 0 : errno);
}

static void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	fuse_reply_err(req, unlinkat(fd_of(parent), name, 0) == 0 ? 0 : errno);
}

static void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	fuse_reply_err(req, unlinkat(fd_of(parent), name, AT_REMOVEDIR) == 0 ? 0 : errno);
}

static void ll_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
		      unsigned int flags)
{
	const int res = renameat2(fd_of(parent), name, fd_of(newparent), newname, flags);
	fuse_reply_err(req, res == 0 ? 0 : errno);
}

static void ll_open(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	char path[64];
	proc_path(fd_of(ino), path);
	const int fd = open(path, (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
	if (fd < 0) {
		fuse_reply_err(req, errno);
		return;
	}
	fi->fh = (uint64_t)fd;
	if (fuse_reply_open(req, fi) != 0)
		close(fd);
}

/* Opens name in dir for a create and tells whether this call made the file:
 * one it only opened (the peer's flags may lack O_EXCL) must outlive a
 * failure later in the create. */
static int open_for_create(int dir, const char *name, int flags, mode_t mode, int *made)
{
	flags &= ~O_NOFOLLOW;
	*made = 0;
	/* a name removed between the two opens is tried again, a few times */
	for (int attempt = 0; attempt < 8; attempt++) {
		const int fd = openat(dir, name, flags | O_CREAT | O_EXCL, mode);
		if (fd >= 0) {
			*made = 1;
			return fd;
		}
		if (errno != EEXIST || (flags & O_EXCL))
			return -1;
		const int existing = openat(dir, name, flags & ~O_CREAT);
		if (existing >= 0 || errno != ENOENT)
			return existing;
	}
	errno = EEXIST;
	return -1;
}

/* Removes the file a failed create made, unless its name has meanwhile come
 * to name something else; a retry must not find it (EEXIST). */
static void unmake(int dir, const char *name, int fd)
{
	struct stat made, named;
	if (fstat(fd, &made) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	    made.st_dev == named.st_dev && made.st_ino == named.st_ino)
		unlinkat(dir, name, 0);
}

static void ll_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_open_info *fi)
{
	const int dir = fd_of(parent);
	int made;
	const int fd = open_for_create(dir, name, fi->flags, mode, &made);
	if (fd < 0) {
		fuse_reply_err(req, errno);
		return;
	}
	struct fuse_entry_reply e;
	const int err = find_node(parent, name, &e);
	if (err) {
		if (made)
			unmake(dir, name, fd);
		close(fd);
		fuse_reply_err(req, err);
		return;
	}
	fi->fh = (uint64_t)fd;
	if (fuse_reply_create(req, &e, fi) != 0) {
		forget_one(e.ino, 1);
		if (made)
			unmake(dir, name, fd);
		close(fd);
	}
}

/* The library reads the bytes from the descriptor into the reply itself. */
static void ll_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)ino;
	struct fuse_data_bufvec buf;
	memset(&buf, 0, sizeof(buf));
	buf.count = 1;
	buf.buf[0].size = size;
	buf.buf[0].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK;
	buf.buf[0].fd = (int32_t)fi->fh;
	buf.buf[0].pos = off;
	fuse_reply_data(req, &buf, 0);
}

static void ll_write_buf(fuse_req_t req, fuse_ino_t ino, struct fuse_data_bufvec *in, off_t off,
			 struct fuse_open_info *fi)
{
	(void)ino;
	struct fuse_data_bufvec out;
	memset(&out, 0, sizeof(out));
	out.count = 1;
	out.buf[0].size = fuse_buf_size(in);
	out.buf[0].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK;
	out.buf[0].fd = (int32_t)fi->fh;
	out.buf[0].pos = off;
	const ssize_t n = fuse_buf_copy(&out, in, 0);
	if (n < 0)
		fuse_reply_err(req, (int)-n);
	else
		fuse_reply_write(req, (size_t)n);
}

static void ll_release(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)ino;
	close((int)fi->fh);
	fuse_reply_err(req, 0);
}

static void ll_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_open_info *fi)
{
	(void)ino;
	const int res = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
	fuse_reply_err(req, res == 0 ? 0 : errno);
}

/* Open directory streams. An unmount may end the session before the last
 * RELEASEDIR arrives, so what is still open is closed at the end. */
struct open_dir {
	DIR *dir;
	struct open_dir *prev, *next;
};
static struct {
	pthread_mutex_t lock;
	struct open_dir *first;
} open_dirs = {PTHREAD_MUTEX_INITIALIZER, NULL};

static struct open_dir *open_dir_add(DIR *dir)
{
	struct open_dir *d = calloc(1, sizeof(*d));
	if (!d)
		return NULL;
	d->dir = dir;
	pthread_mutex_lock(&open_dirs.lock);
	d->next = open_dirs.first;
	if (d->next)
		d->next->prev = d;
	open_dirs.first = d;
	pthread_mutex_unlock(&open_dirs.lock);
	return d;
}

static void open_dir_close(struct open_dir *d)
{
	pthread_mutex_lock(&open_dirs.lock);
	if (d->prev)
		d->prev->next = d->next;
	else
		open_dirs.first = d->next;
	if (d->next)
		d->next->prev = d->prev;
	pthread_mutex_unlock(&open_dirs.lock);
	closedir(d->dir);
	free(d);
}

static void ll_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	const int fd = openat(fd_of(ino), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *dir = fd < 0 ? NULL : fdopendir(fd);
	if (!dir) {
		const int err = errno;
		if (fd >= 0)
			close(fd);
		fuse_reply_err(req, err);
		return;
	}
	struct open_dir *d = open_dir_add(dir);
	if (!d) {
		closedir(dir);
		fuse_reply_err(req, ENOMEM);
		return;
	}
	fi->fh = (uint64_t)(uintptr_t)d;
	if (fuse_reply_open(req, fi) != 0)
		open_dir_close(d);
}

/* Entries from offset off; each carries the position after it. */
static void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)ino;
	DIR *dir = ((struct open_dir *)(uintptr_t)fi->fh)->dir;
	char *buf = malloc(size ? size : 1);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	seekdir(dir, off);
	size_t used = 0;
	for (;;) {
		errno = 0;
		struct dirent *entry = readdir(dir);
		if (!entry) {
			if (errno && used == 0) {
				free(buf);
				fuse_reply_err(req, errno);
				return;
			}
			break;
		}
		struct stat st;
		memset(&st, 0, sizeof(st));
		/* The backing inode number, as stat shows it; not a node id. */
		st.st_ino = entry->d_ino;
		st.st_mode = (mode_t)DTTOIF(entry->d_type);
		const size_t need =
			fuse_add_direntry(req, buf + used, size - used, entry->d_name, &st, (off_t)telldir(dir));
		if (need > size - used)
			break;
		used += need;
	}
	fuse_reply_buf(req, buf, used);
	free(buf);
}

static void ll_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)ino;
	open_dir_close((struct open_dir *)(uintptr_t)fi->fh);
	fuse_reply_err(req, 0);
}

static void ll_statfs(fuse_req_t req, fuse_ino_t ino)
{
	struct statvfs st;
	if (fstatvfs(fd_of(ino), &st) != 0)
		fuse_reply_err(req, errno);
	else
		fuse_reply_statfs(req, &st);
}

static void ll_setxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size,
			int flags)
{
	char path[64];
	proc_path(fd_of(ino), path);
	fuse_reply_err(req, setxattr(path, name, value, size, flags) == 0 ? 0 : errno);
}

/* size 0 asks for the length only. */
static void reply_sized(fuse_req_t req, ssize_t n, const char *buf, size_t size)
{
	if (n < 0)
		fuse_reply_err(req, errno);
	else if (size == 0)
		fuse_reply_xattr(req, (size_t)n);
	else
		fuse_reply_buf(req, buf, (size_t)n);
}

static void ll_getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
	char path[64];
	proc_path(fd_of(ino), path);
	char *buf = malloc(size ? size : 1);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	reply_sized(req, getxattr(path, name, size ? buf : NULL, size), buf, size);
	free(buf);
}

static void ll_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
	char path[64];
	proc_path(fd_of(ino), path);
	char *buf = malloc(size ? size : 1);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	reply_sized(req, listxattr(path, size ? buf : NULL, size), buf, size);
	free(buf);
}

static void ll_removexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
	char path[64];
	proc_path(fd_of(ino), path);
	fuse_reply_err(req, removexattr(path, name) == 0 ? 0 : errno);
}

static const struct fuse_node_operations ll_ops = {
	.lookup = ll_lookup,
	.forget = ll_forget,
	.forget_multi = ll_forget_multi,
	.getattr = ll_getattr,
	.setattr = ll_setattr,
	.readlink = ll_readlink,
	.mknod = ll_mknod,
	.mkdir = ll_mkdir,
	.unlink = ll_unlink,
	.rmdir = ll_rmdir,
	.symlink = ll_symlink,
	.rename = ll_rename,
	.link = ll_link,
	.open = ll_open,
	.read = ll_read,
	.write_buf = ll_write_buf,
	.release = ll_release,
	.fsync = ll_fsync,
	.opendir = ll_opendir,
	.readdir = ll_readdir,
	.releasedir = ll_releasedir,
	.statfs = ll_statfs,
	.setxattr = ll_setxattr,
	.getxattr = ll_getxattr,
	.listxattr = ll_listxattr,
	.removexattr = ll_removexattr,
	.create = ll_create,
};

static struct {
	char *source;
} options;

static const struct fuse_opt_template option_table[] = {
	{"source=%s", offsetof(__typeof__(options), source), 0},
	FUSE_OPT_END,
};

/* Each node the peer knows costs a descriptor (see the top of this file). */
static void raise_descriptor_limit(void)
{
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
		limit.rlim_cur = limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &limit);
	}
}

int main(int argc, char *argv[])
{
	struct fuse_arg_vector args = FUSE_ARGS_INIT(argc, argv);
	struct fuse_cmdline_settings cmd;
	memset(&cmd, 0, sizeof(cmd));
	struct fuse_lowlevel_session *se = NULL;
	int code = 1;
	if (fuse_opt_parse(&args, &options, option_table, NULL) == -1 || fuse_parse_cmdline_312(&args, &cmd) != 0)
		goto out;
	if (cmd.print_version) {
		printf("FUSE library version %s\n", fuse_pkgversion());
		fuse_lowlevel_version();
		code = 0;
		goto out;
	}
	if (cmd.print_help) {
		printf("usage: %s -o source=DIR [options] MOUNTPOINT\n", argv[0]);
		fuse_cmdline_help();
		code = 0;
		goto out;
	}
	if (!options.source || !cmd.mountpoint) {
		fprintf(stderr, "%s: %s\n", argv[0], options.source ? "no mount point" : "no source directory (-o source=DIR)");
		goto out;
	}
	raise_descriptor_limit();
	mirror.root.fd = open(options.source, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (mirror.root.fd < 0) {
		fprintf(stderr, "%s: bad source directory %s: %s\n", argv[0], options.source, strerror(errno));
		goto out;
	}
	se = fuse_session_new(&args, &ll_ops, sizeof(ll_ops), NULL);
	if (!se)
		goto out;
	if (fuse_set_signal_handlers(se) != 0)
		goto out;
	if (fuse_session_mount(se, cmd.mountpoint) == 0) {
		if (fuse_daemonize(cmd.foreground) == 0) {
			const int res = cmd.single_thread ? fuse_session_loop(se) : fuse_session_loop_mt_312(se, NULL);
			/* a loop ended by SIGHUP, SIGINT or SIGTERM returns the signal: a stop, not a failure */
			code = res == 0 || res == SIGHUP || res == SIGINT || res == SIGTERM ? 0 : 1;
		}
		fuse_session_unmount(se);
	}
	fuse_remove_signal_handlers(se);
out:
	if (se)
		fuse_session_destroy(se);
	/* directories the peer never released, nodes it never forgot */
	while (open_dirs.first)
		open_dir_close(open_dirs.first);
	for (size_t i = 0; i < mirror.count; i++)
		forget_one((fuse_ino_t)i + 2, UINT64_MAX);
	free(mirror.slots);
	free(mirror.buckets);
	if (mirror.root.fd >= 0)
		close(mirror.root.fd);
	free(cmd.mountpoint);
	free(options.source);
	fuse_opt_free_args(&args);
	return code;
}
