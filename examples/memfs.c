/* memfs: a read-write in-memory file system on the low-level interface,
 * with files, directories, symbolic links and extended attributes.
 *
 * Usage: memfs [--single] [-d] [-f] [-o OPTIONS]... MOUNTPOINT | --fd N | /dev/fd/N
 * Mounts on MOUNTPOINT (through the mount program, e.g. -o backend=fskit), or
 * serves the request channel on descriptor N, until the volume is unmounted,
 * the peer closes the channel or a termination signal arrives. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "orvelfs3/fuse_lowlevel.h"

/* A build may hold files smaller (a fuzzing harness does). */
#ifndef MEMFS_MAX_FILE_SIZE
#define MEMFS_MAX_FILE_SIZE (1ULL << 32)
#endif
/* The largest size in bytes that resize and memfs_write accept, itself included; 4 GiB unless the
   build sets another. */
#define MAX_FILE_SIZE MEMFS_MAX_FILE_SIZE

/* A node of an inode's singly linked attribute list. It owns both name and value; the value is raw
   bytes counted by size, with no terminator. */
struct xattr {
	char *name;
	char *value;
	size_t size;
	struct xattr *next;
};

struct dirent_rec {
	char *name;
	fuse_ino_t ino;
	off_t cookie; /* where a listing goes on after it; never reused in its directory */
};

/* One file system object. It stays allocated while either nlink or lookups is nonzero, so an
   unlinked file that is still referenced keeps its contents. It owns its data, its entry array
   with the names, and its attribute list. */
struct inode {
	fuse_ino_t ino;
	mode_t mode;
	nlink_t nlink;
	uid_t uid;
	gid_t gid;
	dev_t rdev; /* devices */
	struct timespec atime, mtime, ctime;
	/* References handed out in entry replies and given back through memfs_forget. */
	uint64_t lookups;
	char *data; /* file contents or link target */
	size_t size;
	/* Bytes allocated at data for a regular file; size never exceeds it. */
	size_t capacity;
	struct dirent_rec *entries; /* directories, in the order they were made */
	size_t nentries;
	off_t last_cookie; /* of the newest entry; "." and ".." are 1 and 2 */
	/* Followed only for directories, which have a single name: it answers ".." and lets is_within
	   climb. For a file with several names it does not identify them all. */
	fuse_ino_t parent;
	struct xattr *xattrs;
};

/* All state of the volume, guarded by one lock. Handlers take the lock, resolve inode numbers
   through get_inode, and mostly send their reply before letting go, since replies may point into
   inode memory. Helpers that touch inodes take no lock themselves and expect it to be held. */
static struct {
	pthread_mutex_t lock;
	struct inode **inodes; /* by inode number; NULL when free */
	/* Slots in the table, not live inodes; it grows by doubling. */
	size_t ninodes;
} fs = {PTHREAD_MUTEX_INITIALIZER, NULL, 0};

static struct timespec now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts;
}

/* Returns NULL for a number past the table as well as for a free slot, so callers need one check.
   The pointer is good only while the lock is held. */
static struct inode *get_inode(fuse_ino_t ino)
{
	return ino < fs.ninodes ? fs.inodes[ino] : NULL;
}

/* Takes the lowest free number from FUSE_ROOT_ID up, so the first inode made in an empty table is
   the root and numbers of freed inodes are used again. Returns NULL when memory runs out. The new
   inode has no directory entry and no lookups yet; the caller adds them. */
static struct inode *new_inode(mode_t mode, const struct fuse_request_context *ctx)
{
	size_t ino = FUSE_ROOT_ID;
	while (ino < fs.ninodes && fs.inodes[ino])
		ino++;
	if (ino >= fs.ninodes) {
		size_t grown = fs.ninodes ? fs.ninodes * 2 : 64;
		struct inode **table = realloc(fs.inodes, grown * sizeof(*table));
		if (!table)
			return NULL;
		/* realloc leaves the added slots undefined, and get_inode would take garbage for an inode.
		   Growing from 64 to 128 clears slots 64 to 127. */
		memset(table + fs.ninodes, 0, (grown - fs.ninodes) * sizeof(*table));
		fs.inodes = table;
		fs.ninodes = grown;
	}
	struct inode *in = calloc(1, sizeof(*in));
	if (!in)
		return NULL;
	in->ino = ino;
	in->mode = mode;
	/* A directory starts at 2, for its name and its own "."; anything else has just its name. */
	in->nlink = S_ISDIR(mode) ? 2 : 1;
	/* There is no request context when memfs_init makes the root, so the process's own ids are
	   used. */
	in->uid = ctx ? ctx->uid : getuid();
	in->gid = ctx ? ctx->gid : getgid();
	in->atime = in->mtime = in->ctime = now();
	fs.inodes[ino] = in;
	return in;
}

/* Releases the inode and what it owns, without looking at counts or at directories that name it.
   Use maybe_free unless the whole volume is going away. */
static void free_inode(struct inode *in)
{
	fs.inodes[in->ino] = NULL;
	for (struct xattr *x = in->xattrs, *next; x; x = next) {
		next = x->next;
		free(x->name);
		free(x->value);
		free(x);
	}
	for (size_t i = 0; i < in->nentries; i++)
		free(in->entries[i].name);
	free(in->entries);
	free(in->data);
	free(in);
}

/* An inode goes once no name and no lookup holds it. */
static void maybe_free(struct inode *in)
{
	/* Called after nlink or lookups drops; the pointer must not be used afterwards. With nlink 0
	   and lookups 2 the inode stays until memfs_forget returns both. The root is exempt, since it
	   is in use without ever having been looked up. */
	if (in && in->nlink == 0 && in->lookups == 0 && in->ino != FUSE_ROOT_ID)
		free_inode(in);
}

static void fill_stat(const struct inode *in, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	st->st_ino = in->ino;
	st->st_mode = in->mode;
	st->st_nlink = in->nlink;
	st->st_uid = in->uid;
	st->st_gid = in->gid;
	st->st_rdev = in->rdev;
	st->st_size = (off_t)in->size;
	st->st_blksize = 4096;
	/* st_blocks counts 512-byte units, rounded up: 513 bytes give 2, an empty file gives 0. */
	st->st_blocks = (blkcnt_t)((in->size + 511) / 512);
	st->st_atim = in->atime;
	st->st_mtim = in->mtime;
	st->st_ctim = in->ctime;
}

/* A linear search by exact bytes. The result points into the entry array, so any later add_entry
   or remove_entry on the same directory makes it stale. */
static struct dirent_rec *find_entry(struct inode *dir, const char *name)
{
	for (size_t i = 0; i < dir->nentries; i++)
		if (strcmp(dir->entries[i].name, name) == 0)
			return &dir->entries[i];
	return NULL;
}

/* Appends a name and returns 0 or ENOMEM. It does not look for duplicates and leaves link counts
   alone; callers do both. */
static int add_entry(struct inode *dir, const char *name, fuse_ino_t ino)
{
	struct dirent_rec *grown = realloc(dir->entries, (dir->nentries + 1) * sizeof(*grown));
	if (!grown)
		return ENOMEM;
	/* Stored at once because realloc may have released the old array. If strdup then fails, the
	   spare slot does no harm, as nentries has not moved. */
	dir->entries = grown;
	char *copy = strdup(name);
	if (!copy)
		return ENOMEM;
	dir->entries[dir->nentries].name = copy;
	dir->entries[dir->nentries].ino = ino;
	/* Cookies 1 and 2 belong to "." and "..", so the first real entry gets 3. The counter never
	   goes back when entries are removed, which keeps cookies rising along the array. */
	if (dir->last_cookie < 2)
		dir->last_cookie = 2;
	dir->entries[dir->nentries].cookie = ++dir->last_cookie;
	dir->nentries++;
	dir->mtime = dir->ctime = now();
	return 0;
}

/* The others keep their order: a listing in progress goes on after its
 * cookie and misses none of them. */
static void remove_entry(struct inode *dir, struct dirent_rec *entry)
{
	free(entry->name);
	const size_t at = (size_t)(entry - dir->entries);
	/* The ranges overlap, hence memmove. With 5 entries and the one at index 1 removed, the 3
	   after it move down. */
	memmove(entry, entry + 1, (dir->nentries - at - 1) * sizeof(*entry));
	dir->nentries--;
	dir->mtime = dir->ctime = now();
}

/* Sends the entry reply that hands the inode to the kernel; the caller holds the lock. */
static int reply_entry_locked(fuse_req_t req, struct inode *in)
{
	struct fuse_entry_reply e;
	memset(&e, 0, sizeof(e));
	e.ino = in->ino;
	e.generation = 1;
	e.attr_timeout = 1.0;
	e.entry_timeout = 1.0;
	fill_stat(in, &e.attr);
	/* Each entry reply counts as one lookup, which memfs_forget later subtracts. Without it the
	   inode could be freed while the kernel still uses its number. */
	in->lookups++;
	return fuse_reply_entry(req, &e);
}

/* Resolves a directory for a change of its entries; 0 or an errno. */
static int writable_dir(fuse_ino_t parent, const char *name, struct inode **dir)
{
	*dir = get_inode(parent);
	if (!*dir)
		return ENOENT;
	if (!S_ISDIR((*dir)->mode))
		return ENOTDIR;
	if (strlen(name) > NAME_MAX)
		return ENAMETOOLONG;
	/* "." and ".." are never stored as entries but made up by lookup and readdir, so no change may
	   name them. */
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/'))
		return EINVAL;
	return 0;
}

static void memfs_init(void *userdata, struct fuse_conn_caps *conn)
{
	(void)userdata;
	/* names are compared byte for byte */
	fuse_darwin_unset_feature_flag(conn, DARWIN_CAP_CASE_INSENSITIVE);
	pthread_mutex_lock(&fs.lock);
	/* An existing root is kept. In an empty table new_inode starts at FUSE_ROOT_ID, so this inode
	   gets that number. As its own parent, the root answers ".." with itself. */
	if (!get_inode(FUSE_ROOT_ID)) {
		struct inode *root = new_inode(S_IFDIR | 0755, NULL);
		if (root)
			root->parent = FUSE_ROOT_ID;
	}
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_destroy(void *userdata)
{
	(void)userdata;
	pthread_mutex_lock(&fs.lock);
	/* Frees every inode whatever its counts, then resets the table so that memfs_init could begin
	   again from empty. */
	for (size_t i = 0; i < fs.ninodes; i++)
		if (fs.inodes[i])
			free_inode(fs.inodes[i]);
	free(fs.inodes);
	fs.inodes = NULL;
	fs.ninodes = 0;
	pthread_mutex_unlock(&fs.lock);
}

/* Resolves one name in one directory. "." and ".." come from the inode itself and its parent
   field, the rest from the entry array. Success raises the lookup count of the inode found, also
   for the two dot names. */
static void memfs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = get_inode(parent);
	struct inode *in = NULL;
	int err = 0;
	if (!dir)
		err = ENOENT;
	else if (!S_ISDIR(dir->mode))
		err = ENOTDIR;
	else if (strcmp(name, ".") == 0)
		in = dir;
	else if (strcmp(name, "..") == 0)
		in = get_inode(dir->parent);
	else {
		struct dirent_rec *entry = find_entry(dir, name);
		in = entry ? get_inode(entry->ino) : NULL;
	}
	if (!err && !in)
		err = ENOENT;
	if (err)
		fuse_reply_err(req, err);
	else
		reply_entry_locked(req, in);
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	if (in) {
		/* Clamped because the count is unsigned: 5 forgotten out of 3 gives 0 and not a huge
		   number that would keep the inode for good. */
		in->lookups = nlookup > in->lookups ? 0 : in->lookups - nlookup;
		maybe_free(in);
	}
	pthread_mutex_unlock(&fs.lock);
	fuse_reply_none(req);
}

static void memfs_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	if (!in) {
		fuse_reply_err(req, ENOENT);
	} else {
		struct stat st;
		fill_stat(in, &st);
		fuse_reply_attr(req, &st, 1.0);
	}
	pthread_mutex_unlock(&fs.lock);
}

/* Sets a regular file's length and returns 0, EFBIG or ENOSPC; on failure the contents are
   unchanged. Shrinking keeps the buffer, so a later growth may need no allocation. Growing may
   move data, so pointers into it must be fetched again. */
static int resize(struct inode *in, size_t size)
{
	if (size > MAX_FILE_SIZE)
		return EFBIG;
	if (size > in->capacity) {
		/* Doubles from at least 4096: a first size of 10000 allocates 16384. Repeated appends
		   therefore seldom reallocate. */
		size_t capacity = in->capacity ? in->capacity : 4096;
		while (capacity < size)
			capacity *= 2;
		char *grown = realloc(in->data, capacity);
		if (!grown)
			return ENOSPC;
		in->data = grown;
		in->capacity = capacity;
	}
	/* Bytes past the old end may be left over from before a shrink or fresh from realloc. Cutting
	   100 bytes to 10 and growing to 50 must read as zeros from 10 to 49. */
	if (size > in->size)
		memset(in->data + in->size, 0, size - in->size);
	in->size = size;
	return 0;
}

static void memfs_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
			  struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	int err = in ? 0 : ENOENT;
	/* The size goes first because it is the only change that can fail; an error then leaves mode,
	   owner and times untouched. */
	if (!err && (to_set & FUSE_SET_ATTR_SIZE)) {
		if (!S_ISREG(in->mode))
			err = S_ISDIR(in->mode) ? EISDIR : EINVAL;
		else if (attr->st_size < 0)
			err = EINVAL;
		else
			err = resize(in, (size_t)attr->st_size);
		/* An mtime given in the same request is applied further down and wins over this one. */
		if (!err)
			in->mtime = now();
	}
	if (!err) {
		/* Only the permission bits are taken from the request; the file type stays as it was
		   created. */
		if (to_set & FUSE_SET_ATTR_MODE)
			in->mode = (in->mode & S_IFMT) | (attr->st_mode & 07777);
		if (to_set & FUSE_SET_ATTR_UID)
			in->uid = attr->st_uid;
		if (to_set & FUSE_SET_ATTR_GID)
			in->gid = attr->st_gid;
		if (to_set & FUSE_SET_ATTR_ATIME)
			in->atime = attr->st_atim;
		if (to_set & FUSE_SET_ATTR_MTIME)
			in->mtime = attr->st_mtim;
		in->ctime = (to_set & FUSE_SET_ATTR_CTIME) ? attr->st_ctim : now();
		struct stat st;
		fill_stat(in, &st);
		fuse_reply_attr(req, &st, 1.0);
	} else {
		fuse_reply_err(req, err);
	}
	pthread_mutex_unlock(&fs.lock);
}

/* The target is sent as a C string. A link always has one, because reply_made takes the new inode
   back when copying the target fails. */
static void memfs_readlink(fuse_req_t req, fuse_ino_t ino)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	if (!in)
		fuse_reply_err(req, ENOENT);
	else if (!S_ISLNK(in->mode))
		fuse_reply_err(req, EINVAL);
	else
		fuse_reply_readlink(req, in->data);
	pthread_mutex_unlock(&fs.lock);
}

/* Creates name in parent; the new inode is returned with the lock held. */
static int make_node(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct inode **made)
{
	/* The caller must already hold the lock and must still answer the request. Nothing is left
	   behind on error. On success the inode has its name but no lookup yet, which the entry reply
	   adds. */
	struct inode *dir;
	int err = writable_dir(parent, name, &dir);
	if (err)
		return err;
	if (find_entry(dir, name))
		return EEXIST;
	const struct fuse_request_context *ctx = fuse_req_ctx(req);
	/* The requester's umask clears permission bits only: 0666 under umask 022 becomes 0644, and
	   the type bits pass through. */
	struct inode *in = new_inode(mode & ~(mode_t)ctx->umask, ctx);
	if (!in)
		return ENOMEM;
	in->parent = dir->ino;
	err = add_entry(dir, name, in->ino);
	if (err) {
		/* With nlink 0 and no lookups yet, maybe_free releases the inode at once and its number is
		   free again. */
		in->nlink = 0;
		maybe_free(in);
		return err;
	}
	/* The ".." of the new directory counts as a link to its parent. */
	if (S_ISDIR(mode))
		dir->nlink++;
	*made = in;
	return 0;
}

/* The common path of mkdir and symlink: make the node, attach the target if there is one, reply. A
   NULL target means there is nothing to attach. */
static void reply_made(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, const char *target)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = NULL;
	int err = make_node(req, parent, name, mode, &in);
	if (!err && target) {
		in->data = strdup(target);
		if (!in->data) {
			/* Undoes make_node by hand. The parent's nlink needs no correction, since a target is
			   given only for symbolic links and these never raised it. */
			struct inode *dir = get_inode(parent);
			remove_entry(dir, find_entry(dir, name));
			in->nlink = 0;
			maybe_free(in);
			err = ENOMEM;
		} else {
			/* The terminator is not counted, so the reported size is the length of the target. */
			in->size = in->capacity = strlen(target);
		}
	}
	if (err)
		fuse_reply_err(req, err);
	else
		reply_entry_locked(req, in);
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
	/* Directories and symbolic links are refused here; they have handlers of their own that set
	   them up fully. A mode without type bits is refused too. */
	if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode) && !S_ISCHR(mode) && !S_ISBLK(mode)) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	pthread_mutex_lock(&fs.lock);
	struct inode *in = NULL;
	const int err = make_node(req, parent, name, mode, &in);
	if (err) {
		fuse_reply_err(req, err);
	} else {
		if (S_ISCHR(mode) || S_ISBLK(mode))
			in->rdev = rdev;
		reply_entry_locked(req, in);
	}
	pthread_mutex_unlock(&fs.lock);
}

/* A second name for an inode; directories have only one. */
static void memfs_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	struct inode *dir = NULL;
	int err = in ? 0 : ENOENT;
	/* A second name would give a directory two parents, while the parent field and the ".." link
	   counts assume one. */
	if (!err && S_ISDIR(in->mode))
		err = EPERM;
	if (!err)
		err = writable_dir(newparent, newname, &dir);
	if (!err && find_entry(dir, newname))
		err = EEXIST;
	if (!err)
		err = add_entry(dir, newname, ino);
	if (err) {
		fuse_reply_err(req, err);
	} else {
		/* Raised only after the entry exists, so a failed add_entry leaves the count right. */
		in->nlink++;
		in->ctime = now();
		reply_entry_locked(req, in);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
	reply_made(req, parent, name, S_IFDIR | (mode & 07777), NULL);
}

static void memfs_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
	reply_made(req, parent, name, S_IFLNK | 0777, link);
}

static void memfs_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
			 struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = NULL;
	int err = make_node(req, parent, name, S_IFREG | (mode & 07777), &in);
	if (err) {
		fuse_reply_err(req, err);
	} else {
		/* Creating and opening share a single reply, so the entry is filled in here instead of by
		   reply_entry_locked. It has to count the lookup in the same way. */
		struct fuse_entry_reply e;
		memset(&e, 0, sizeof(e));
		e.ino = in->ino;
		e.generation = 1;
		e.attr_timeout = 1.0;
		e.entry_timeout = 1.0;
		fill_stat(in, &e.attr);
		in->lookups++;
		fi->fh = in->ino;
		fuse_reply_create(req, &e, fi);
	}
	pthread_mutex_unlock(&fs.lock);
}

/* Shared by unlink and rmdir; directory says which kind of inode is acceptable. All checks come
   before the first change, so an error leaves the tree as it was. The final reply carries 0 on
   success. */
static void remove_name(fuse_req_t req, fuse_ino_t parent, const char *name, bool directory)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *dir;
	int err = writable_dir(parent, name, &dir);
	struct dirent_rec *entry = err ? NULL : find_entry(dir, name);
	struct inode *in = entry ? get_inode(entry->ino) : NULL;
	if (!err && !in)
		err = ENOENT;
	if (!err && directory && !S_ISDIR(in->mode))
		err = ENOTDIR;
	if (!err && !directory && S_ISDIR(in->mode))
		err = EISDIR;
	if (!err && directory && in->nentries)
		err = ENOTEMPTY;
	if (!err) {
		/* After this the entry pointer is stale, so only the inode looked up earlier is used. */
		remove_entry(dir, entry);
		if (directory) {
			/* The parent loses the link from the child's "..", and the child loses its name and
			   "." together. A file loses one name and may live on under others. */
			dir->nlink--;
			in->nlink = 0;
		} else {
			in->nlink--;
		}
		in->ctime = now();
		/* Comes last because it may free the inode. One that still has lookups is left for
		   memfs_forget to release. */
		maybe_free(in);
	}
	fuse_reply_err(req, err);
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	remove_name(req, parent, name, false);
}

static void memfs_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	remove_name(req, parent, name, true);
}

/* True when dir is ino or lies below it. */
static bool is_within(fuse_ino_t dir, fuse_ino_t ino)
{
	/* Climbs parent by parent. For /a/b, asking whether b is within a goes from b to a and finds
	   it. The root has to end the climb, being its own parent. */
	for (;;) {
		if (dir == ino)
			return true;
		struct inode *in = get_inode(dir);
		if (!in || dir == FUSE_ROOT_ID)
			return false;
		dir = in->parent;
	}
}

/* Moves, replaces or exchanges names. The checks run in sequence with err holding the first
   failure, and the directory and entry pointers are used only while err is 0. The tree is changed
   only after the checks have passed. */
static void memfs_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
			 const char *newname, unsigned int flags)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *from, *to;
	const unsigned known = RENAME_NOREPLACE | RENAME_EXCHANGE;
	/* Unknown flags are refused, and so are the two known ones together, since one forbids an
	   existing target and the other needs it. */
	int err = (flags & ~known) || flags == known ? EINVAL : 0;
	if (!err)
		err = writable_dir(parent, name, &from);
	if (!err)
		err = writable_dir(newparent, newname, &to);
	struct dirent_rec *entry = err ? NULL : find_entry(from, name);
	struct inode *in = entry ? get_inode(entry->ino) : NULL;
	if (!err && !in)
		err = ENOENT;
	/* Moving /a into /a/b would cut the subtree off from the root and leave is_within climbing in
	   a circle. */
	if (!err && S_ISDIR(in->mode) && is_within(to->ino, in->ino))
		err = EINVAL;
	struct dirent_rec *target = err ? NULL : find_entry(to, newname);
	struct inode *old = target ? get_inode(target->ino) : NULL;
	/* Both names already lead to the same inode, so the call succeeds and both stay. */
	if (!err && old == in)
		goto done;
	if (!err && (flags & RENAME_EXCHANGE)) {
		/* both names stay; each now leads to the other's item */
		if (!old)
			err = ENOENT;
		else if (S_ISDIR(old->mode) && is_within(from->ino, old->ino))
			err = EINVAL;
		if (!err) {
			/* Only the inode numbers trade places; names, cookies and array positions remain. */
			entry->ino = old->ino;
			target->ino = in->ino;
			/* Each directory that changes parent takes its ".." link along. Exchanging a directory
			   in from with a file in to lowers from by one and raises to by one; two directories
			   cancel out. */
			if (from != to) {
				if (S_ISDIR(in->mode)) {
					from->nlink--;
					to->nlink++;
				}
				if (S_ISDIR(old->mode)) {
					to->nlink--;
					from->nlink++;
				}
			}
			in->parent = to->ino;
			old->parent = from->ino;
			in->ctime = old->ctime = now();
		}
		goto done;
	}
	if (!err && old && (flags & RENAME_NOREPLACE))
		err = EEXIST;
	/* A directory may replace only a directory and a non-directory only a non-directory; the error
	   depends on what the target is. */
	if (!err && old && S_ISDIR(in->mode) != S_ISDIR(old->mode))
		err = S_ISDIR(old->mode) ? EISDIR : ENOTDIR;
	if (!err && old && S_ISDIR(old->mode) && old->nentries)
		err = ENOTEMPTY;
	if (!err) {
		fuse_ino_t moved = in->ino;
		if (old) {
			/* Reusing the target's entry needs no memory, so replacing cannot fail at this point,
			   and the name keeps its cookie. */
			target->ino = moved;
			if (S_ISDIR(old->mode)) {
				/* Drops the ".." link of the replaced directory. If a directory from elsewhere
				   takes its place, the count rises again below: to goes from 3 to 2 and back to 3,
				   while from drops by one. */
				to->nlink--;
				old->nlink = 0;
			} else {
				old->nlink--;
			}
			maybe_free(old);
		} else {
			/* Adds the new name before the old one is removed, so running out of memory leaves the
			   file where it was. */
			err = add_entry(to, newname, moved);
		}
		if (!err) {
			/* the entry may have moved when the new name was added */
			remove_entry(from, find_entry(from, name));
			if (S_ISDIR(in->mode) && from != to) {
				from->nlink--;
				to->nlink++;
			}
			in->parent = to->ino;
			in->ctime = now();
		}
	}
done:
	fuse_reply_err(req, err);
	pthread_mutex_unlock(&fs.lock);
}

/* Everything is in memory already: nothing to flush. */
static void memfs_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_open_info *fi)
{
	(void)ino;
	(void)datasync;
	(void)fi;
	fuse_reply_err(req, 0);
}

static void memfs_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_open_info *fi)
{
	memfs_fsync(req, ino, datasync, fi);
}

static void memfs_open(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	/* Directories are refused, as they are opened through memfs_opendir. Truncating to zero needs
	   no allocation and keeps the buffer for later writes. */
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	int err = !in ? ENOENT : S_ISDIR(in->mode) ? EISDIR : 0;
	if (!err && (fi->flags & O_TRUNC) && S_ISREG(in->mode))
		err = resize(in, 0);
	if (err) {
		fuse_reply_err(req, err);
	} else {
		/* Recorded for the handle only; read and write find the inode by its number. */
		fi->fh = ino;
		fuse_reply_open(req, fi);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	if (!in) {
		fuse_reply_err(req, ENOENT);
	} else if (!S_ISREG(in->mode)) {
		fuse_reply_err(req, EISDIR);
	} else if (off < 0) {
		fuse_reply_err(req, EINVAL);
	} else {
		/* Clamping the start keeps the subtraction below from wrapping. In a 100-byte file, offset
		   90 with size 50 yields 10 bytes; offset 200 starts at 100 and yields none, which reads
		   as end of file. */
		size_t start = (uint64_t)off < in->size ? (size_t)off : in->size;
		size_t count = in->size - start < size ? in->size - start : size;
		in->atime = now();
		/* The reply points straight into the file's buffer, so it is sent before the lock is
		   released: a resize could move the buffer. */
		fuse_reply_buf(req, count ? in->data + start : NULL, count);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
			struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	int err = !in ? ENOENT : !S_ISREG(in->mode) ? EISDIR : off < 0 ? EINVAL : 0;
	/* Tested in 64 bits before the sums below are cast to size_t. */
	if (!err && (uint64_t)off + size > MAX_FILE_SIZE)
		err = EFBIG;
	/* writing nothing changes nothing, not even the size */
	if (!err && size > 0 && (size_t)off + size > in->size)
		err = resize(in, (size_t)off + size);
	if (err) {
		fuse_reply_err(req, err);
	} else {
		if (size > 0) {
			/* The data pointer is read after resize, which may have moved it. Writing 5 bytes at
			   offset 20 of a 10-byte file first grows it to 25, so bytes 10 to 19 stay zero. */
			memcpy(in->data + off, buf, size);
			in->mtime = in->ctime = now();
		}
		/* A write is taken whole or refused, so the count is the one asked for. */
		fuse_reply_write(req, size);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	int err = !in ? ENOENT : !S_ISDIR(in->mode) ? ENOTDIR : 0;
	if (err) {
		fuse_reply_err(req, err);
	} else {
		fi->fh = ino;
		fuse_reply_open(req, fi);
	}
	pthread_mutex_unlock(&fs.lock);
}

/* The i-th entry of a directory listing: ".", "..", then the names. */
static const char *dir_entry(struct inode *dir, size_t i, struct stat *st)
{
	/* The index must be below nentries + 2. Only the inode number and mode are filled in st; where
	   a child or parent cannot be found, those of the directory itself stand in. */
	const char *name = i == 0 ? "." : i == 1 ? ".." : dir->entries[i - 2].name;
	struct inode *child = i == 0 ? dir : i == 1 ? get_inode(dir->parent) : get_inode(dir->entries[i - 2].ino);
	memset(st, 0, sizeof(*st));
	st->st_ino = child ? child->ino : dir->ino;
	st->st_mode = child ? child->mode : dir->mode;
	return name;
}

static off_t position_cookie(const struct inode *dir, size_t i)
{
	/* The cookie tells where to resume after the entry: 1 for ".", 2 for "..", and the stored
	   value, from 3 up, for the others. */
	return i < 2 ? (off_t)(i + 1) : dir->entries[i - 2].cookie;
}

static void memfs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = get_inode(ino);
	if (!dir || !S_ISDIR(dir->mode)) {
		fuse_reply_err(req, !dir ? ENOENT : ENOTDIR);
		pthread_mutex_unlock(&fs.lock);
		return;
	}
	/* positions: 0 ".", 1 "..", 2 + i the i-th entry; a listing goes on at
	 * the first position whose cookie is past the one it was given */
	size_t first = off < 2 ? (off < 0 ? 0 : (size_t)off) : 2;
	/* Cookies rise along the array, so the scan stops at the first one past off. With cookies 3, 4
	   and 5 and the entry of 4 deleted, resuming from 4 goes on at 5. */
	if (off >= 2)
		while (first - 2 < dir->nentries && dir->entries[first - 2].cookie <= off)
			first++;
	struct stat st;
	/* the buffer holds what the entries need, never the whole size asked */
	size_t need = 0;
	/* The first pass only measures: with a NULL buffer fuse_add_direntry returns the space an
	   entry needs. It stops before the first that would not fit, so need never exceeds size and
	   the subtraction cannot wrap. */
	for (size_t i = first; i < dir->nentries + 2; i++) {
		size_t one = fuse_add_direntry(req, NULL, 0, dir_entry(dir, i, &st), &st, position_cookie(dir, i));
		if (one > size - need)
			break;
		need += one;
	}
	char *buf = need ? malloc(need) : NULL;
	if (need && !buf) {
		fuse_reply_err(req, ENOMEM);
		pthread_mutex_unlock(&fs.lock);
		return;
	}
	size_t used = 0;
	/* The second pass writes the same entries. The lock has been held throughout, so the lengths
	   match and used ends exactly at need. */
	for (size_t i = first; used < need; i++) {
		const char *name = dir_entry(dir, i, &st);
		used += fuse_add_direntry(req, buf + used, need - used, name, &st, position_cookie(dir, i));
	}
	/* With nothing left to list this is an empty reply, which marks the end of the directory. */
	fuse_reply_buf(req, buf, used);
	pthread_mutex_unlock(&fs.lock);
	free(buf);
}

static void memfs_statfs(fuse_req_t req, fuse_ino_t ino)
{
	(void)ino;
	struct statvfs st;
	memset(&st, 0, sizeof(st));
	pthread_mutex_lock(&fs.lock);
	uint64_t used = 0, files = 0;
	for (size_t i = 0; i < fs.ninodes; i++) {
		if (fs.inodes[i]) {
			files++;
			/* Rounded up to 4096-byte blocks: 4097 bytes use 2. */
			used += (fs.inodes[i]->size + 4095) / 4096;
		}
	}
	pthread_mutex_unlock(&fs.lock);
	st.f_bsize = 4096;
	st.f_frsize = 4096;
	/* A nominal 4 GiB and about a million inodes. These totals are only reported, not enforced, so
	   the free counts stop at 0 instead of wrapping. */
	st.f_blocks = 1 << 20;
	st.f_bfree = st.f_blocks > used ? st.f_blocks - used : 0;
	st.f_bavail = st.f_bfree;
	st.f_files = 1 << 20;
	st.f_ffree = st.f_files > files ? st.f_files - files : 0;
	st.f_namemax = NAME_MAX;
	fuse_reply_statfs(req, &st);
}

/* Returns the link that leads to the attribute, not the attribute itself. If the name is absent,
   the link is the NULL at the end of the list. Callers can thus append or unlink through it
   without treating the head apart. */
static struct xattr **find_xattr(struct inode *in, const char *name)
{
	struct xattr **link = &in->xattrs;
	while (*link && strcmp((*link)->name, name) != 0)
		link = &(*link)->next;
	return link;
}

static void memfs_setxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size,
			   int flags)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	int err = in ? 0 : ENOENT;
	struct xattr **link = err ? NULL : find_xattr(in, name);
	/* XATTR_CREATE demands a new name and XATTR_REPLACE an existing one; with neither, both cases
	   are accepted. */
	if (!err && *link && (flags & XATTR_CREATE))
		err = EEXIST;
	if (!err && !*link && (flags & XATTR_REPLACE))
		err = ENODATA;
	if (!err) {
		/* At least one byte is asked for, because malloc(0) may return NULL and an empty value
		   would then look like a lack of memory. */
		char *copy = malloc(size ? size : 1);
		if (!copy) {
			err = ENOMEM;
		} else if (*link) {
			memcpy(copy, value, size);
			/* The old value goes only once the copy exists, so a failed allocation keeps the
			   attribute as it was. */
			free((*link)->value);
			(*link)->value = copy;
			(*link)->size = size;
		} else {
			struct xattr *x = calloc(1, sizeof(*x));
			char *xname = strdup(name);
			if (!x || !xname) {
				/* Either allocation may have failed; free ignores NULL, so all of them are
				   released without asking which. */
				free(x);
				free(xname);
				free(copy);
				err = ENOMEM;
			} else {
				memcpy(copy, value, size);
				x->name = xname;
				x->value = copy;
				x->size = size;
				*link = x;
			}
		}
		if (!err)
			in->ctime = now();
	}
	fuse_reply_err(req, err);
	pthread_mutex_unlock(&fs.lock);
}

/* Answers a size question (size 0), ERANGE, or the bytes. */
static void reply_sized(fuse_req_t req, const char *data, size_t length, size_t size)
{
	/* For a 10-byte value, size 0 answers 10, size 5 gives ERANGE, and 10 or more gets the bytes. */
	if (size == 0)
		fuse_reply_xattr(req, length);
	else if (size < length)
		fuse_reply_err(req, ERANGE);
	else
		fuse_reply_buf(req, data, length);
}

static void memfs_getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	/* find_xattr needs an inode, so a missing one is kept apart and answered with ENOENT, not
	   ENODATA. */
	struct xattr *x = in ? *find_xattr(in, name) : NULL;
	if (!in)
		fuse_reply_err(req, ENOENT);
	else if (!x)
		fuse_reply_err(req, ENODATA);
	else
		reply_sized(req, x->value, x->size, size);
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	if (!in) {
		fuse_reply_err(req, ENOENT);
		pthread_mutex_unlock(&fs.lock);
		return;
	}
	size_t length = 0;
	/* Names go out one after another, each with its terminator: "user.a" and "user.b" take 14
	   bytes. The list is built for a size question too, and reply_sized picks the answer. */
	for (struct xattr *x = in->xattrs; x; x = x->next)
		length += strlen(x->name) + 1;
	char *names = malloc(length ? length : 1);
	if (!names) {
		fuse_reply_err(req, ENOMEM);
	} else {
		char *p = names;
		for (struct xattr *x = in->xattrs; x; x = x->next) {
			size_t n = strlen(x->name) + 1;
			memcpy(p, x->name, n);
			p += n;
		}
		reply_sized(req, names, length, size);
		free(names);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void memfs_removexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	struct xattr **link = in ? find_xattr(in, name) : NULL;
	int err = !in ? ENOENT : !*link ? ENODATA : 0;
	if (!err) {
		struct xattr *x = *link;
		*link = x->next;
		free(x->name);
		free(x->value);
		free(x);
		in->ctime = now();
	}
	fuse_reply_err(req, err);
	pthread_mutex_unlock(&fs.lock);
}

/* The channel is a stream socket: a request is read whole, its header
 * first and then the rest that the header announces. */
static ssize_t read_exactly(int fd, char *buf, size_t size)
{
	/* Returns size, or less only when the peer closed early; 0 means it closed before the first
	   byte. An interrupted read resumes without losing what has arrived. */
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
	/* The header must fit before anything is read, as the first read always asks for all of it. */
	if (size < header) {
		errno = EINVAL;
		return -1;
	}
	ssize_t n = read_exactly(fd, buf, header);
	/* A close between two requests is passed on as 0, distinct from the EIO of a request cut
	   short. */
	if (n <= 0)
		return n;
	uint32_t len;
	/* Copied out because buf need not be aligned for a 32-bit load. The length counts the header
	   too: 56 means 16 more bytes to read. */
	memcpy(&len, buf, sizeof(len));
	/* a cut header or a length that does not fit loses the framing */
	if ((size_t)n < header || len < header || len > size) {
		errno = EIO;
		return -1;
	}
	n = read_exactly(fd, (char *)buf + header, len - header);
	if (n < 0)
		return -1;
	if ((size_t)n < len - header) {
		errno = EIO;
		return -1;
	}
	return (ssize_t)len;
}

/* Writes every byte of the reply, so the peer's framing holds. */
static ssize_t channel_writev(int fd, struct iovec *iov, int count, void *userdata)
{
	(void)userdata;
	size_t total = 0;
	for (int i = 0; i < count; i++)
		total += iov[i].iov_len;
	size_t written = 0;
	while (count > 0) {
		ssize_t n = writev(fd, iov, count);
		if (n < 0 && errno == EINTR)
			continue;
		/* An error after part of the reply has gone out returns the short count; only a failure
		   before the first byte returns -1. */
		if (n < 0)
			return written ? (ssize_t)written : -1;
		written += (size_t)n;
		size_t left = (size_t)n;
		/* Skips the vectors that went out whole, then trims the one cut in the middle. With
		   vectors of 16 and 100 bytes and 50 written, 34 remain after the first, so the second
		   goes on at byte 34 with 66 left. This changes the caller's array. */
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
	errno = 0;
	long fd = strtol(text, &end, 10);
	/* Catches overflow, no digits, trailing text such as "12x", and values outside the int range.
	   The -1 is also main's mark for no descriptor, so bad text ends in the usage message. */
	if (errno || end == text || *end || fd < 0 || fd > INT_MAX)
		return -1;
	return (int)fd;
}

static void usage(FILE *to, const char *program)
{
	fprintf(to, "usage: %s [--single] [-d] [-f] [-o OPTIONS]... MOUNTPOINT | --fd N | /dev/fd/N\n", program);
}

int main(int argc, char *argv[])
{
	int fd = -1;
	const char *mountpoint = NULL;
	bool single = false;
	bool help = false, version = false;
	/* the session's own arguments: the program, -d and every -o */
	char **session_argv = calloc((size_t)argc + 1, sizeof(char *));
	if (!session_argv)
		return 1;
	int session_argc = 0;
	/* Each argument is stored at most once, so argc + 1 slots suffice, and calloc leaves a NULL
	   after the last. The strings still belong to argv. */
	session_argv[session_argc++] = argv[0];
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--fd") == 0 && i + 1 < argc) {
			fd = parse_fd(argv[++i]);
		} else if (strncmp(argv[i], "/dev/fd/", 8) == 0) {
			fd = parse_fd(argv[i] + 8);
		} else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
			help = true;
		} else if (strcmp(argv[i], "-V") == 0 || strcmp(argv[i], "--version") == 0) {
			version = true;
		} else if (strcmp(argv[i], "--single") == 0) {
			single = true;
		} else if (strcmp(argv[i], "-d") == 0) {
			session_argv[session_argc++] = argv[i];
		} else if (strcmp(argv[i], "-f") == 0) {
			/* it always stays in the foreground */
		} else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
			session_argv[session_argc++] = argv[i];
			session_argv[session_argc++] = argv[++i];
		} else if (argv[i][0] != '-' && !mountpoint) {
			mountpoint = argv[i];
		} else {
			/* An unknown option, a missing value or a second mount point clears both choices, so
			   the check after the loop rejects the command line. */
			fd = -1;
			mountpoint = NULL;
			break;
		}
	}
	if (version) {
		printf("FUSE library version %s\n", fuse_pkgversion());
		fuse_lowlevel_version();
		free(session_argv);
		return 0;
	}
	if (help) {
		usage(stdout, argv[0]);
		printf("    --single               serve on one thread\n"
		       "    -d                     print every request (it always runs in the foreground)\n"
		       "    --fd N, /dev/fd/N      serve the channel on descriptor N instead of mounting\n"
		       "    -o OPTIONS             the session's and the mount's options, among them:\n");
		fuse_lowlevel_help();
		free(session_argv);
		return 0;
	}
	/* exactly one of a mount point and a descriptor */
	if ((fd < 0) == (mountpoint == NULL) || (fd >= 0 && fcntl(fd, F_GETFD) == -1)) {
		/* Also reached when the descriptor number is well formed but fcntl finds it is not open. */
		usage(stderr, argv[0]);
		free(session_argv);
		return 2;
	}

	static const struct fuse_node_operations ops = {
		.init = memfs_init,
		.destroy = memfs_destroy,
		.lookup = memfs_lookup,
		.forget = memfs_forget,
		.getattr = memfs_getattr,
		.setattr = memfs_setattr,
		.readlink = memfs_readlink,
		.mknod = memfs_mknod,
		.link = memfs_link,
		.fsync = memfs_fsync,
		.fsyncdir = memfs_fsyncdir,
		.mkdir = memfs_mkdir,
		.unlink = memfs_unlink,
		.rmdir = memfs_rmdir,
		.symlink = memfs_symlink,
		.rename = memfs_rename,
		.open = memfs_open,
		.read = memfs_read,
		.write = memfs_write,
		.opendir = memfs_opendir,
		.readdir = memfs_readdir,
		.statfs = memfs_statfs,
		.setxattr = memfs_setxattr,
		.getxattr = memfs_getxattr,
		.listxattr = memfs_listxattr,
		.removexattr = memfs_removexattr,
		.create = memfs_create,
	};
	/* The last field starts at 0. If it is nonzero after the session is made, args holds a
	   separately allocated vector whose strings and array are freed here; session_argv itself is
	   freed in either case. */
	struct fuse_arg_vector args = {session_argc, session_argv, 0};
	struct fuse_lowlevel_session *se = fuse_session_new(&args, &ops, sizeof(ops), NULL);
	/* the session may hand back a vector of its own making */
	if (args.allocated) {
		for (int i = 0; i < args.argc; i++)
			free(args.argv[i]);
		free(args.argv);
	}
	free(session_argv);
	if (!se)
		return 1;
	static const struct fuse_custom_io_ops io = {channel_writev, channel_read, NULL, NULL, NULL};
	/* From here res keeps the first failure and each later step runs only if it is 0. The custom
	   reader and writer serve only a ready descriptor, not a mount. */
	int res = mountpoint ? fuse_session_mount(se, mountpoint) : fuse_session_custom_io(se, &io, fd);
	if (res == 0)
		res = fuse_set_signal_handlers(se);
	if (res == 0) {
		/* The default loop runs handlers on several threads, which is why they share fs.lock. */
		res = single ? fuse_session_loop(se) : fuse_session_loop_mt_312(se, NULL);
		fuse_remove_signal_handlers(se);
	}
	if (mountpoint)
		fuse_session_unmount(se);
	fuse_session_destroy(se);
	/* a loop ended by SIGHUP, SIGINT or SIGTERM returns the signal: a stop, not a failure */
	return res == 0 || res == SIGHUP || res == SIGINT || res == SIGTERM ? 0 : 1;
}
