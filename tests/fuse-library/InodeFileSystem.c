/* An in-memory file system on the low-level interface that hands out inode numbers the
 * way ext4 and tmpfs do: a number comes free when its inode has no name and no lookup
 * left, and the next file, directory or link made takes the number freed last. Hard
 * links, symbolic links and renames work as on a local disk.
 *
 *   --generations   a reused number comes with a new generation (else always 0)
 *   --base=N        numbers start at N (above 2^32 to test 64-bit numbers)
 *   --dirent-xor=N  a listing's d_ino is the inode number xor N, as with a file system
 *                   whose listing and lookup report different numbers
 *   --free-at-unlink  a number comes free with the inode's last name, whatever the
 *                   kernel still holds; an open file keeps its inode through its handle
 *   --init-sleep=N  its init takes N seconds ("inodefs: init sleeps", then "... woke"),
 *                   so that a test can act while the volume is being set up
 *
 * A forget of more lookups than were counted, or a request for a number that is free,
 * is written to standard error as "inodefs: ..." lines. statfs counts the live inodes as
 * the volume's files, so a test sees the ones a missing forget keeps alive. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "orvelfs3/fuse_lowlevel.h"

/* Keeps a tree of inodes in heap memory and serves it through the callbacks that main hands to the
   session. Callbacks that touch the tree hold fs.lock from the first look at an inode to the last,
   and the helpers expect it held. A directory owns its entries' names, while the inodes they point
   to live by three counts: links, kernel lookups and open handles. Whatever lowers a count calls
   maybe_free next, which first gives up the number and later the memory, so an inode can outlive
   its number. */
struct entry {
	char *name;
	struct inode *child;
};

/* Root is the one inode that lives inside fs; the others come from new_inode and are freed by
   maybe_free. An inode pointer must not be used after a maybe_free on it. */
struct inode {
	fuse_ino_t ino;
	uint64_t generation;
	mode_t mode;
	nlink_t nlink;
	/* Raised by one for each entry reply and lowered by forgets; while it is above zero the kernel
	   may still send the number. */
	uint64_t lookups;
	/* Handles given out by open and create and not yet released. They keep the memory but not the
	   number. */
	uint64_t opens;
	/* Once this is 0 the slot may belong to another inode, so `ino` must no longer be used to
	   index the slots. */
	int numbered; /* holds its number */
	uid_t uid;
	gid_t gid;
	struct timespec atime, mtime, ctime;
	char *data; /* a file's bytes or a link's target */
	size_t size;
	/* NULL for the root, whose ".." is then listed as the root itself. */
	struct inode *parent; /* directories */
	struct entry *entries;
	size_t nentries;
};

/* The options are set by main before the session starts and only read afterwards; the tables and
   the tree change under the lock. */
static struct {
	pthread_mutex_t lock;
	struct inode root;
	struct inode **slots; /* by number - base; NULL when free */
	/* Kept apart from the inodes so that the count goes on when a slot is reused: its first inode
	   gets 1, the next 2. */
	uint64_t *generations; /* the last generation of each slot */
	size_t nslots;
	/* Has room for as many entries as there are slots, so pushing a slot needs no allocation and
	   freeing an inode cannot fail. */
	size_t *freed; /* free slots, the last freed on top */
	size_t nfreed;
	/* Inodes that hold a number; the root is not counted. */
	size_t live;
	int generations_on;
	int free_at_unlink;
	unsigned init_sleep;
	fuse_ino_t base;
	uint64_t dirent_xor;
} fs = {.lock = PTHREAD_MUTEX_INITIALIZER, .base = 2};

/* Runs without the lock, as it touches neither the tree nor the tables. */
static void ifs_init(void *userdata, struct fuse_conn_caps *conn)
{
	(void)userdata;
	(void)conn;
	if (!fs.init_sleep)
		return;
	fprintf(stderr, "inodefs: init sleeps\n");
	struct timespec left = {(time_t)fs.init_sleep, 0};
	/* A signal cuts nanosleep short and leaves the rest in `left`: 5 seconds interrupted after 2
	   go on with 3, so the whole delay is kept. */
	while (nanosleep(&left, &left) != 0 && errno == EINTR)
		;
	fprintf(stderr, "inodefs: init woke\n");
}

static struct timespec now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return t;
}

/* Turns a number into its inode, or NULL when nothing holds it. The caller must hold the lock for
   as long as it uses the result. */
static struct inode *get_inode(fuse_ino_t ino)
{
	if (ino == FUSE_ROOT_ID)
		return &fs.root;
	/* The lower bound is tested first because the subtraction is unsigned and would wrap. With
	   base 2 and 16 slots, numbers 2 to 17 are in range. */
	if (ino < fs.base || ino - fs.base >= fs.nslots || !fs.slots[ino - fs.base]) {
		/* With --free-at-unlink the kernel rightly still asks for numbers already given up, so
		   that is not reported. */
		if (!fs.free_at_unlink)
			fprintf(stderr, "inodefs: request for free inode %" PRIu64 "\n", (uint64_t)ino);
		return NULL;
	}
	return fs.slots[ino - fs.base];
}

/* Takes a slot and returns an inode with no links, lookups or opens; the caller sets nlink and
   adds the name. Returns NULL when memory runs out. */
static struct inode *new_inode(mode_t mode, const struct fuse_request_context *ctx)
{
	size_t slot;
	if (fs.nfreed) {
		slot = fs.freed[--fs.nfreed];
	} else {
		/* Reached only with an empty free stack, so every slot is in use and the tables double:
		   16, 32, 64. */
		size_t grown = fs.nslots ? fs.nslots * 2 : 16;
		struct inode **slots = realloc(fs.slots, grown * sizeof(*slots));
		if (slots)
			fs.slots = slots;
		uint64_t *generations = realloc(fs.generations, grown * sizeof(*generations));
		if (generations)
			fs.generations = generations;
		size_t *freed = realloc(fs.freed, grown * sizeof(*freed));
		if (freed)
			fs.freed = freed;
		/* Each array that did grow is stored above before this test, because realloc has already
		   released its old block. nslots stays as it was, so a later call simply tries again. */
		if (!slots || !generations || !freed)
			return NULL;
		for (size_t i = fs.nslots; i < grown; i++) {
			fs.slots[i] = NULL;
			fs.generations[i] = 0;
		}
		/* lowest numbers first */
		for (size_t i = grown; i > fs.nslots + 1; i--)
			fs.freed[fs.nfreed++] = i - 1;
		/* The first new slot is used at once and the others were pushed from the top down. Growing
		   from 0 to 16 pushes 15 to 1 and takes 0, so with base 2 the numbers go out as 2, 3, 4. */
		slot = fs.nslots;
		fs.nslots = grown;
	}
	struct inode *in = calloc(1, sizeof(*in));
	if (!in) {
		/* The slot goes back on top, so the next attempt takes the same one. */
		fs.freed[fs.nfreed++] = slot;
		return NULL;
	}
	in->ino = fs.base + slot;
	in->numbered = 1;
	/* The slot's counter goes up with each use, so number and generation together name one inode;
	   without the option calloc's 0 stays. */
	if (fs.generations_on)
		in->generation = ++fs.generations[slot];
	in->mode = mode;
	in->uid = ctx->uid;
	in->gid = ctx->gid;
	in->atime = in->mtime = in->ctime = now();
	fs.slots[slot] = in;
	fs.live++;
	return in;
}

/* Call this after lowering nlink, lookups or opens. It does nothing while a name is left, and the
   caller must treat the inode as gone afterwards. */
static void maybe_free(struct inode *in)
{
	if (in == &fs.root || in->nlink > 0)
		return;
	/* First step, the number. A file unlinked while open, with its lookups forgotten, loses its
	   number here and lives on through its handle; `numbered` keeps a later call from pushing the
	   slot twice. */
	if (in->numbered && (fs.free_at_unlink || in->lookups == 0)) {
		size_t slot = in->ino - fs.base;
		fs.slots[slot] = NULL;
		fs.freed[fs.nfreed++] = slot;
		fs.live--;
		in->numbered = 0;
	}
	/* Second step, the memory, once neither the number nor a handle leads here. For an open file
	   this is reached from ifs_release. */
	if (in->numbered || in->opens > 0)
		return;
	for (size_t i = 0; i < in->nentries; i++)
		free(in->entries[i].name);
	free(in->entries);
	free(in->data);
	free(in);
}

static void fill_stat(const struct inode *in, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	st->st_ino = in->ino;
	st->st_mode = in->mode;
	st->st_nlink = in->nlink;
	st->st_uid = in->uid;
	st->st_gid = in->gid;
	st->st_size = (off_t)in->size;
	st->st_blksize = 4096;
	/* Rounded up to 512-byte units: 0 bytes give 0 blocks, 1 gives 1 and 513 give 2. */
	st->st_blocks = (blkcnt_t)((in->size + 511) / 512);
	st->st_atim = in->atime;
	st->st_mtim = in->mtime;
	st->st_ctim = in->ctime;
}

/* Answers with the inode and counts the lookup that such a reply gives the kernel. */
static void reply_entry(fuse_req_t req, struct inode *in)
{
	struct fuse_entry_reply e;
	memset(&e, 0, sizeof(e));
	e.ino = in->ino;
	e.generation = in->generation;
	e.attr_timeout = 1.0;
	e.entry_timeout = 1.0;
	fill_stat(in, &e.attr);
	/* Counted before the reply goes out, since the kernel may send the matching forget as soon as
	   it has the answer. */
	in->lookups++;
	fuse_reply_entry(req, &e);
}

/* The result points into the directory's array and holds only until the next add_entry or
   remove_entry on that directory. */
static struct entry *find_entry(struct inode *dir, const char *name)
{
	for (size_t i = 0; i < dir->nentries; i++)
		if (strcmp(dir->entries[i].name, name) == 0)
			return &dir->entries[i];
	return NULL;
}

/* Adds the name only: link counts are the caller's, and so is the check for a duplicate. On ENOMEM
   the directory still has its old entries, as nentries goes up last. */
static int add_entry(struct inode *dir, const char *name, struct inode *child)
{
	struct entry *grown = realloc(dir->entries, (dir->nentries + 1) * sizeof(*grown));
	if (!grown)
		return ENOMEM;
	dir->entries = grown;
	char *copy = strdup(name);
	if (!copy)
		return ENOMEM;
	dir->entries[dir->nentries].name = copy;
	dir->entries[dir->nentries].child = child;
	dir->nentries++;
	dir->mtime = dir->ctime = now();
	return 0;
}

/* Drops the name; the inode goes once nothing else holds it. */
static void remove_entry(struct inode *dir, struct entry *entry)
{
	/* Saved first, because the last entry is copied over this one to close the gap. */
	struct inode *child = entry->child;
	free(entry->name);
	*entry = dir->entries[--dir->nentries];
	dir->mtime = dir->ctime = now();
	child->ctime = now();
	/* A directory loses its name and its own "." together, so its count drops from 2 to 0, and the
	   parent loses the link that ".." was. */
	if (S_ISDIR(child->mode)) {
		child->nlink = 0;
		dir->nlink--;
	} else {
		child->nlink--;
	}
	maybe_free(child);
}

/* A NULL result means the request has already been answered with an error, so the caller must only
   unlock and leave. */
static struct inode *directory(fuse_req_t req, fuse_ino_t ino)
{
	struct inode *dir = get_inode(ino);
	if (!dir || !S_ISDIR(dir->mode)) {
		fuse_reply_err(req, dir ? ENOTDIR : ESTALE);
		return NULL;
	}
	return dir;
}

static void ifs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = directory(req, parent);
	if (dir) {
		struct entry *entry = find_entry(dir, name);
		if (entry)
			reply_entry(req, entry->child);
		else
			fuse_reply_err(req, ENOENT);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void forget_one(fuse_ino_t ino, uint64_t nlookup)
{
	/* the root is the mount's own and outlives every lookup */
	if (ino == FUSE_ROOT_ID)
		return;
	struct inode *in = get_inode(ino);
	/* numbers are reused under the kernel's feet: its counts are not this inode's */
	if (!in || fs.free_at_unlink)
		return;
	/* Cut down to what was counted, as the unsigned count would wrap: 5 forgotten out of 2 leaves
	   0. */
	if (nlookup > in->lookups) {
		fprintf(stderr, "inodefs: forget of %" PRIu64 " lookups of inode %" PRIu64 " that has %" PRIu64 "\n",
			nlookup, (uint64_t)ino, in->lookups);
		nlookup = in->lookups;
	}
	in->lookups -= nlookup;
	maybe_free(in);
}

static void ifs_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
	pthread_mutex_lock(&fs.lock);
	forget_one(ino, nlookup);
	pthread_mutex_unlock(&fs.lock);
	/* The kernel expects no answer to a forget; this only ends the request. */
	fuse_reply_none(req);
}

static void ifs_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets)
{
	pthread_mutex_lock(&fs.lock);
	for (size_t i = 0; i < count; i++)
		forget_one(forgets[i].ino, forgets[i].nlookup);
	pthread_mutex_unlock(&fs.lock);
	fuse_reply_none(req);
}

/* An open file's inode is its handle's, whatever its number names now. */
static struct inode *opened(fuse_ino_t ino, struct fuse_open_info *fi)
{
	return fi && fi->fh ? (struct inode *)(uintptr_t)fi->fh : get_inode(ino);
}

static void ifs_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = opened(ino, fi);
	if (in) {
		struct stat st;
		fill_stat(in, &st);
		fuse_reply_attr(req, &st, 1.0);
	} else {
		fuse_reply_err(req, ESTALE);
	}
	pthread_mutex_unlock(&fs.lock);
}

/* Shrinking keeps the buffer and only lowers the size, so it cannot fail. */
static int resize(struct inode *in, size_t size)
{
	if (size > in->size) {
		char *grown = realloc(in->data, size);
		if (!grown)
			return ENOMEM;
		/* Zeroes from the current size, not from the old buffer's end: a file cut from 10 bytes to
		   3 and grown to 8 reads zeros in bytes 3 to 7, not its former data. */
		memset(grown + in->size, 0, size - in->size);
		in->data = grown;
	}
	in->size = size;
	return 0;
}

static void ifs_setattr(fuse_req_t req, fuse_ino_t ino, fuse_attr_record_t *attr, int to_set,
			struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = opened(ino, fi);
	int err = in ? 0 : ESTALE;
	/* The size goes first, as it is the one change that can fail; on an error the other attributes
	   stay untouched. */
	if (!err && (to_set & FUSE_SET_ATTR_SIZE))
		err = S_ISREG(in->mode) ? resize(in, (size_t)attr->st_size) : EINVAL;
	if (!err) {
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
		/* The two "now" flags come after the plain times, so the current time wins when both are
		   set. */
		if (to_set & FUSE_SET_ATTR_ATIME_NOW)
			in->atime = now();
		if (to_set & FUSE_SET_ATTR_MTIME_NOW)
			in->mtime = now();
		in->ctime = now();
		struct stat st;
		fill_stat(in, &st);
		fuse_reply_attr(req, &st, 1.0);
	} else {
		fuse_reply_err(req, err);
	}
	pthread_mutex_unlock(&fs.lock);
}

/* Makes a named inode in `parent` and answers with its entry. */
static void make(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, const char *target)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = directory(req, parent);
	if (!dir)
		goto out;
	if (find_entry(dir, name)) {
		fuse_reply_err(req, EEXIST);
		goto out;
	}
	struct inode *in = new_inode(mode, fuse_req_ctx(req));
	if (!in) {
		fuse_reply_err(req, ENOMEM);
		goto out;
	}
	if (target) {
		in->data = strdup(target);
		in->size = in->data ? strlen(target) : 0;
	}
	/* A directory starts with two links, its name and its own ".", and its ".." adds one to the
	   parent. */
	if (S_ISDIR(mode)) {
		in->parent = dir;
		in->nlink = 2;
		dir->nlink++;
	} else {
		in->nlink = 1;
	}
	if (add_entry(dir, name, in) != 0) {
		fuse_reply_err(req, ENOMEM);
		goto out;
	}
	reply_entry(req, in);
out:
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
	(void)rdev;
	make(req, parent, name, mode, NULL);
}

static void ifs_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
	make(req, parent, name, S_IFDIR | (mode & 07777), NULL);
}

static void ifs_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
	make(req, parent, name, S_IFLNK | 0777, link);
}

static void ifs_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
		       struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = directory(req, parent);
	if (!dir)
		goto out;
	struct entry *existing = find_entry(dir, name);
	if (existing && (fi->flags & O_EXCL)) {
		fuse_reply_err(req, EEXIST);
		goto out;
	}
	/* Without O_EXCL an existing name is opened rather than refused, and keeps its inode and mode. */
	struct inode *in = existing ? existing->child : new_inode(S_IFREG | (mode & 07777), fuse_req_ctx(req));
	if (!in) {
		fuse_reply_err(req, ENOMEM);
		goto out;
	}
	if (!existing) {
		in->nlink = 1;
		if (add_entry(dir, name, in) != 0) {
			fuse_reply_err(req, ENOMEM);
			goto out;
		}
	}
	struct fuse_entry_reply e;
	memset(&e, 0, sizeof(e));
	e.ino = in->ino;
	e.generation = in->generation;
	e.attr_timeout = 1.0;
	e.entry_timeout = 1.0;
	fill_stat(in, &e.attr);
	/* One reply stands for both a lookup and an open, so both counts go up; the inode then needs a
	   forget as well as a release before it can go. */
	in->lookups++;
	in->opens++;
	fi->fh = (uint64_t)(uintptr_t)in;
	fuse_reply_create(req, &e, fi);
out:
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	struct inode *dir = directory(req, newparent);
	if (!dir)
		goto out;
	if (!in || S_ISDIR(in->mode)) {
		fuse_reply_err(req, in ? EPERM : ESTALE);
		goto out;
	}
	if (find_entry(dir, newname)) {
		fuse_reply_err(req, EEXIST);
		goto out;
	}
	/* The name goes in before the link is counted, so a failed add leaves nlink right. */
	if (add_entry(dir, newname, in) != 0) {
		fuse_reply_err(req, ENOMEM);
		goto out;
	}
	in->nlink++;
	in->ctime = now();
	reply_entry(req, in);
out:
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = directory(req, parent);
	if (dir) {
		struct entry *entry = find_entry(dir, name);
		if (!entry)
			fuse_reply_err(req, ENOENT);
		else if (S_ISDIR(entry->child->mode))
			fuse_reply_err(req, EISDIR);
		else {
			remove_entry(dir, entry);
			fuse_reply_err(req, 0);
		}
	}
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = directory(req, parent);
	if (dir) {
		struct entry *entry = find_entry(dir, name);
		if (!entry)
			fuse_reply_err(req, ENOENT);
		else if (!S_ISDIR(entry->child->mode))
			fuse_reply_err(req, ENOTDIR);
		else if (entry->child->nentries)
			fuse_reply_err(req, ENOTEMPTY);
		else {
			remove_entry(dir, entry);
			fuse_reply_err(req, 0);
		}
	}
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
		       const char *newname, unsigned int flags)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *from = directory(req, parent);
	struct inode *to = from ? directory(req, newparent) : NULL;
	if (!to)
		goto out;
	/* Only RENAME_NOREPLACE is supported; other flags, such as an exchange, are refused before
	   anything changes. */
	if (flags & ~RENAME_NOREPLACE) {
		fuse_reply_err(req, EINVAL);
		goto out;
	}
	struct entry *source = find_entry(from, name);
	if (!source) {
		fuse_reply_err(req, ENOENT);
		goto out;
	}
	/* Kept apart from `source`, which goes stale when an array below changes. */
	struct inode *moving = source->child;
	struct entry *target = find_entry(to, newname);
	/* Both names are hard links to one inode: rename then succeeds and leaves both in place. */
	if (target && target->child == moving) {
		fuse_reply_err(req, 0);
		goto out;
	}
	if (target) {
		struct inode *old = target->child;
		/* The order decides the answer: NOREPLACE refuses any target, then the types must match,
		   and a directory is replaced only when empty. */
		int err = (flags & RENAME_NOREPLACE) ? EEXIST
			  : S_ISDIR(moving->mode) && !S_ISDIR(old->mode) ? ENOTDIR
			  : !S_ISDIR(moving->mode) && S_ISDIR(old->mode) ? EISDIR
			  : S_ISDIR(old->mode) && old->nentries ? ENOTEMPTY
								 : 0;
		if (err) {
			fuse_reply_err(req, err);
			goto out;
		}
		remove_entry(to, target);
		/* Within one directory the removal may have moved the source: renaming c over a in a, b, c
		   puts c in a's old place. */
		source = find_entry(from, name);
	}
	/* The new name is added before the old one is dropped, so the moving inode is never without a
	   name. */
	if (add_entry(to, newname, moving) != 0) {
		fuse_reply_err(req, ENOMEM);
		goto out;
	}
	/* the entry array may have moved */
	source = find_entry(from, name);
	free(source->name);
	*source = from->entries[--from->nentries];
	/* The moved directory's ".." now names another parent, so one link goes from the old to the
	   new. Within one directory nothing changes. */
	if (S_ISDIR(moving->mode) && from != to) {
		moving->parent = to;
		from->nlink--;
		to->nlink++;
	}
	moving->ctime = now();
	fuse_reply_err(req, 0);
out:
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_readlink(fuse_req_t req, fuse_ino_t ino)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	if (!in)
		fuse_reply_err(req, ESTALE);
	else if (!S_ISLNK(in->mode))
		fuse_reply_err(req, EINVAL);
	else
		fuse_reply_readlink(req, in->data ? in->data : "");
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_open(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = get_inode(ino);
	int err = !in ? ESTALE : S_ISDIR(in->mode) ? EISDIR : 0;
	/* Truncates only after the checks, so a refused open leaves the data alone. */
	if (!err && (fi->flags & O_TRUNC))
		err = resize(in, 0);
	if (err) {
		fuse_reply_err(req, err);
	} else {
		in->opens++;
		fi->fh = (uint64_t)(uintptr_t)in;
		fuse_reply_open(req, fi);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_release(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)ino;
	pthread_mutex_lock(&fs.lock);
	/* Goes by the handle, because the number may already belong to another inode. */
	struct inode *in = (struct inode *)(uintptr_t)fi->fh;
	in->opens--;
	maybe_free(in);
	pthread_mutex_unlock(&fs.lock);
	fuse_reply_err(req, 0);
}

static void ifs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = opened(ino, fi);
	if (!in) {
		fuse_reply_err(req, ESTALE);
	} else {
		/* The start is held to the file's end and the count to what follows. In a 10-byte file,
		   100 bytes at 4 give 6, and a read at 20 gives 0, which the reader takes as end of file. */
		size_t from = (size_t)off < in->size ? (size_t)off : in->size;
		size_t count = in->size - from < size ? in->size - from : size;
		fuse_reply_buf(req, in->data ? in->data + from : NULL, count);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
		      struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *in = opened(ino, fi);
	int err = in ? 0 : ESTALE;
	/* A write past the end grows the file first, and resize zeroes the gap: 5 bytes at 10 in a
	   4-byte file make 15, with zeros in 4 to 9. */
	if (!err && (size_t)off + size > in->size)
		err = resize(in, (size_t)off + size);
	if (err) {
		fuse_reply_err(req, err);
	} else {
		memcpy(in->data + off, buf, size);
		in->mtime = in->ctime = now();
		fuse_reply_write(req, size);
	}
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = directory(req, ino);
	if (dir) {
		fi->fh = 0; /* handles name open files only */
		fuse_reply_open(req, fi);
	}
	pthread_mutex_unlock(&fs.lock);
}

/* Positions 0 and 1 are "." and "..", and the entries follow from 2. Only the number and type bits
   matter in a listing, so the rest of `st` stays zero. */
static const char *dir_entry(struct inode *dir, size_t i, struct stat *st)
{
	struct inode *in = i == 0 ? dir : i == 1 ? dir->parent : dir->entries[i - 2].child;
	if (!in)
		in = dir;
	memset(st, 0, sizeof(*st));
	st->st_ino = in->ino ^ fs.dirent_xor;
	st->st_mode = in->mode;
	return i == 0 ? "." : i == 1 ? ".." : dir->entries[i - 2].name;
}

static void ifs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&fs.lock);
	struct inode *dir = directory(req, ino);
	if (!dir)
		goto out;
	char *buf = malloc(size);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		goto out;
	}
	size_t used = 0;
	struct stat st;
	for (size_t i = off < 0 ? 0 : (size_t)off; i < dir->nentries + 2; i++) {
		const char *name = dir_entry(dir, i, &st);
		/* The offset stored with an entry is where the next call resumes, hence i + 1. The return
		   value is the space the entry needs, even when it was not written. */
		size_t one = fuse_add_direntry(req, buf + used, size - used, name, &st, (off_t)(i + 1));
		if (one > size - used)
			break;
		used += one;
	}
	/* Past the last entry the loop adds nothing, and the empty reply tells the kernel that the
	   listing is complete. */
	fuse_reply_buf(req, buf, used);
	free(buf);
out:
	pthread_mutex_unlock(&fs.lock);
}

static void ifs_statfs(fuse_req_t req, fuse_ino_t ino)
{
	(void)ino;
	struct statvfs st;
	memset(&st, 0, sizeof(st));
	st.f_bsize = st.f_frsize = 4096;
	st.f_blocks = st.f_bfree = st.f_bavail = 1 << 20;
	st.f_ffree = 1 << 20;
	st.f_namemax = 255;
	pthread_mutex_lock(&fs.lock);
	/* Files minus free files is what a test sees as used: 3 live inodes and the root give 4. */
	st.f_files = fs.live + 1 + st.f_ffree;
	pthread_mutex_unlock(&fs.lock);
	fuse_reply_statfs(req, &st);
}

int main(int argc, char *argv[])
{
	/* Collects the arguments meant for the session; it borrows argv's strings, and the extra
	   zeroed element ends the list with NULL. */
	char **session_argv = calloc((size_t)argc + 1, sizeof(char *));
	if (!session_argv)
		return 1;
	int session_argc = 0;
	const char *mountpoint = NULL;
	for (int i = 0; i < argc; i++) {
		if (strcmp(argv[i], "--generations") == 0)
			fs.generations_on = 1;
		else if (strncmp(argv[i], "--base=", 7) == 0)
			fs.base = strtoull(argv[i] + 7, NULL, 0);
		else if (strncmp(argv[i], "--dirent-xor=", 13) == 0)
			fs.dirent_xor = strtoull(argv[i] + 13, NULL, 0);
		else if (strcmp(argv[i], "--free-at-unlink") == 0)
			fs.free_at_unlink = 1;
		else if (strncmp(argv[i], "--init-sleep=", 13) == 0)
			fs.init_sleep = (unsigned)strtoul(argv[i] + 13, NULL, 10);
		else if (strcmp(argv[i], "-f") == 0)
			; /* it always stays in the foreground */
		else if (i > 0 && argv[i][0] != '-' && strcmp(argv[i - 1], "-o") != 0)
			mountpoint = argv[i];
		else
			session_argv[session_argc++] = argv[i];
	}
	/* The root's number must stay below the base, or a slot would share it and get_inode would
	   always answer with the root. */
	if (!mountpoint || fs.base <= FUSE_ROOT_ID) {
		fprintf(stderr, "usage: %s [--generations] [--base=N] [--dirent-xor=N] [--free-at-unlink] [--init-sleep=N] [-o OPTIONS] MOUNTPOINT\n",
			argv[0]);
		return 2;
	}
	fs.root.ino = FUSE_ROOT_ID;
	fs.root.mode = S_IFDIR | 0777;
	fs.root.nlink = 2;
	fs.root.atime = fs.root.mtime = fs.root.ctime = now();

	static const struct fuse_node_operations ops = {
		.init = ifs_init,
		.lookup = ifs_lookup,
		.forget = ifs_forget,
		.forget_multi = ifs_forget_multi,
		.getattr = ifs_getattr,
		.setattr = ifs_setattr,
		.readlink = ifs_readlink,
		.mknod = ifs_mknod,
		.mkdir = ifs_mkdir,
		.symlink = ifs_symlink,
		.unlink = ifs_unlink,
		.rmdir = ifs_rmdir,
		.rename = ifs_rename,
		.link = ifs_link,
		.open = ifs_open,
		.release = ifs_release,
		.read = ifs_read,
		.write = ifs_write,
		.opendir = ifs_opendir,
		.readdir = ifs_readdir,
		.statfs = ifs_statfs,
		.create = ifs_create,
	};
	struct fuse_arg_vector args = {session_argc, session_argv, 0};
	struct fuse_lowlevel_session *se = fuse_session_new(&args, &ops, sizeof(ops), NULL);
	/* Set when the library replaced the vector with its own copy, which is then ours to free.
	   Otherwise args.argv is still session_argv, freed once below. */
	if (args.allocated) {
		for (int i = 0; i < args.argc; i++)
			free(args.argv[i]);
		free(args.argv);
	}
	free(session_argv);
	if (!se)
		return 1;
	int res = fuse_session_mount(se, mountpoint);
	if (res == 0)
		res = fuse_set_signal_handlers(se);
	if (res == 0) {
		res = fuse_session_loop_mt_312(se, NULL);
		fuse_remove_signal_handlers(se);
	}
	fuse_session_unmount(se);
	fuse_session_destroy(se);
	/* The loop may return the number of the signal that ended it; these three are the normal ways
	   to stop and count as success. */
	return res == 0 || res == SIGHUP || res == SIGINT || res == SIGTERM ? 0 : 1;
}
