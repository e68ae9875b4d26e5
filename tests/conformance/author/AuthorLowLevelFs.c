/* An in-memory file system on the low-level interface with inode numbers of its
 * own, run step by step with fuse_session_new and fuse_session_loop_mt_312, as
 * authors write one from the README and the headers. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <orvelfs3/fuse_lowlevel.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

#include "AuthorTree.h"

/* Inode numbers are the tree's own; the kernel's node ids are those numbers. */
static struct tree_node **by_ino;
static size_t by_ino_size;

static void remember(struct tree_node *node)
{
	/* The table doubles from 64 slots until the number fits as an index: for ino 200 on an empty
	   table, size goes 64, 128, 256. The test below is <=, so ino 64 already needs 128 slots. */
	if (node->ino >= by_ino_size) {
		size_t size = by_ino_size ? by_ino_size : 64;
		while (size <= node->ino)
			size *= 2;
		struct tree_node **grown = realloc(by_ino, size * sizeof(*grown));
		if (!grown)
			abort();
		/* realloc leaves the added part unset; without zeroing it, node_at would hand out garbage
		   pointers for numbers not stored yet. */
		memset(grown + by_ino_size, 0, (size - by_ino_size) * sizeof(*grown));
		by_ino = grown;
		by_ino_size = size;
	}
	by_ino[node->ino] = node;
}

/* NULL stands both for a number past the table and for one already dropped. Call it with tree_lock
   held; once the lock is released, the node may go. */
static struct tree_node *node_at(fuse_ino_t ino) { return ino < by_ino_size ? by_ino[ino] : NULL; }

/* A tree node goes with its last name, handle and lookup; forget the number first. */
static void drop_if_unused(struct tree_node *node)
{
	/* Each count alone keeps the node: a file unlinked while open has nlink 0 but open_count 1,
	   and stays until it is released and its lookups are forgotten. The root stays whatever its
	   counts. Callers must not use node after this call. */
	if (node->nlink == 0 && node->open_count == 0 && node->lookups == 0 && node->ino != FUSE_ROOT_ID) {
		by_ino[node->ino] = NULL;
		tree_release_if_unused(node);
	}
}

static void reply_entry(fuse_req_t req, struct tree_node *node)
{
	struct fuse_entry_reply e;
	memset(&e, 0, sizeof(e));
	e.ino = node->ino;
	e.attr_timeout = e.entry_timeout = 1.0;
	tree_stat(node, &e.attr);
	/* A successful entry reply gives the kernel one reference, which it returns through ll_forget.
	   The caller still holds tree_lock, so a forget on another thread cannot run before the count
	   is up. */
	node->lookups++;
	fuse_reply_entry(req, &e);
}

/* Needs req in scope and tree_lock held. It declares var for the rest of the handler, so it cannot
   sit in a block of its own. On failure it has already unlocked, replied and returned. */
#define NODE_OR_FAIL(var, ino)                                                                         \
	struct tree_node *var = node_at(ino);                                                          \
	if (!var) {                                                                                    \
		pthread_mutex_unlock(&tree_lock);                                                      \
		fuse_reply_err(req, ENOENT);                                                           \
		return;                                                                                \
	}

static void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(dir, parent);
	struct tree_node *node = tree_find(dir, name);
	if (node)
		reply_entry(req, node);
	else
		fuse_reply_err(req, ENOENT);
	pthread_mutex_unlock(&tree_lock);
}

static void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
	pthread_mutex_lock(&tree_lock);
	struct tree_node *node = node_at(ino);
	if (node) {
		/* The kernel gives back several lookups at once. The clamp keeps the unsigned subtraction
		   from wrapping: 3 lookups less 5 gives 0, not a huge count that would keep the node for
		   good. */
		node->lookups = node->lookups > nlookup ? node->lookups - nlookup : 0;
		drop_if_unused(node);
	}
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_none(req);
}

static void ll_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	struct stat st;
	/* The attributes are copied to the stack under the lock, so the reply can go out after
	   unlocking. */
	tree_stat(node, &st);
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_attr(req, &st, 1.0);
}

static void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	struct timespec now;
	tree_touch(&now);
	/* The permission bits come from the request and the type stays: a regular file of mode 0100644
	   given 0600 becomes 0100600. */
	if (to_set & FUSE_SET_ATTR_MODE)
		node->mode = (node->mode & S_IFMT) | (attr->st_mode & 07777);
	if (to_set & FUSE_SET_ATTR_UID)
		node->uid = attr->st_uid;
	if (to_set & FUSE_SET_ATTR_GID)
		node->gid = attr->st_gid;
	if (to_set & FUSE_SET_ATTR_SIZE) {
		if (tree_resize(node, (size_t)attr->st_size) != 0) {
			pthread_mutex_unlock(&tree_lock);
			fuse_reply_err(req, ENOMEM);
			return;
		}
		/* This comes before the time flags, so an mtime sent along with the size wins. */
		node->mtime = now;
	}
	if (to_set & FUSE_SET_ATTR_ATIME)
		node->atime = attr->st_atim;
	/* The kernel can set ATIME and ATIME_NOW together; testing NOW second lets the current time
	   win over the value in attr. The mtime pair follows the same order. */
	if (to_set & FUSE_SET_ATTR_ATIME_NOW)
		node->atime = now;
	if (to_set & FUSE_SET_ATTR_MTIME)
		node->mtime = attr->st_mtim;
	if (to_set & FUSE_SET_ATTR_MTIME_NOW)
		node->mtime = now;
	node->ctime = now;
	if (to_set & FUSE_SET_ATTR_CTIME)
		node->ctime = attr->st_ctim;
	struct stat st;
	tree_stat(node, &st);
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_attr(req, &st, 1.0);
}

/* Shared body of mknod, mkdir, symlink and create. mode must carry the file type; target is given
   for symlinks, and fi for create, which also wants an open handle. The lock is held past the
   reply, so other threads see the name check, the insertion and the counts as one step. */
static void make(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev, const char *target,
		 struct fuse_open_info *fi)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(dir, parent);
	if (tree_find(dir, name)) {
		pthread_mutex_unlock(&tree_lock);
		fuse_reply_err(req, EEXIST);
		return;
	}
	const struct fuse_request_context *who = fuse_req_ctx(req);
	struct tree_node *node = tree_new_node(mode, who->uid, who->gid);
	if (!node) {
		pthread_mutex_unlock(&tree_lock);
		fuse_reply_err(req, ENOMEM);
		return;
	}
	node->rdev = rdev;
	if (target) {
		node->data = strdup(target);
		node->size = node->capacity = strlen(target);
	}
	/* A node other than a directory starts at zero because it has no name before tree_add, the
	   call ll_link also uses to give a node a further name. */
	if (!S_ISDIR(mode))
		node->nlink = 0;
	tree_add(dir, name, node);
	remember(node);
	if (fi) {
		/* Create is a lookup and an open in one, so it takes both counts; ll_release and ll_forget
		   each give back their own. With one missing, the node could go while the kernel still
		   refers to it. */
		node->open_count++;
		fi->fh = node->ino;
		struct fuse_entry_reply e;
		memset(&e, 0, sizeof(e));
		e.ino = node->ino;
		e.attr_timeout = e.entry_timeout = 1.0;
		tree_stat(node, &e.attr);
		node->lookups++;
		fuse_reply_create(req, &e, fi);
	} else {
		reply_entry(req, node);
	}
	pthread_mutex_unlock(&tree_lock);
}

static void ll_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
	make(req, parent, name, mode, rdev, NULL, NULL);
}
static void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
	/* make tests S_ISDIR(mode), so the type is put in here rather than expected from the request. */
	make(req, parent, name, S_IFDIR | (mode & 07777), 0, NULL, NULL);
}
static void ll_symlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
	make(req, parent, name, S_IFLNK | 0777, 0, target, NULL);
}
static void ll_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_open_info *fi)
{
	make(req, parent, name, S_IFREG | (mode & 07777), 0, NULL, fi);
}

static void remove_name(fuse_req_t req, fuse_ino_t parent, const char *name, int directory)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(dir, parent);
	struct tree_node *node = tree_find(dir, name);
	int error = 0;
	/* A missing name has to be ruled out first, since the later tests read node->mode. */
	if (!node)
		error = ENOENT;
	else if (directory && !S_ISDIR(node->mode))
		error = ENOTDIR;
	else if (!directory && S_ISDIR(node->mode))
		error = EISDIR;
	else if (directory && node->entry_count)
		error = ENOTEMPTY;
	if (!error) {
		node->lookups++; /* keep it while its number is forgotten */
		tree_remove(dir, name);
		node->lookups--;
		drop_if_unused(node);
	}
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_err(req, error);
}

static void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) { remove_name(req, parent, name, 0); }
static void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) { remove_name(req, parent, name, 1); }

static void ll_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
		      unsigned int flags)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(from, parent);
	NODE_OR_FAIL(to, newparent);
	struct tree_node *target = tree_find(to, newname);
	/* A temporary lookup on the node about to be replaced, so that tree_rename cannot release it
	   while by_ino still points to it. drop_if_unused then clears the slot and the node together,
	   or leaves both if the node still has a name, as after a failed rename. */
	if (target)
		target->lookups++;
	int error = tree_rename(from, name, to, newname, flags);
	if (target) {
		target->lookups--;
		drop_if_unused(target);
	}
	pthread_mutex_unlock(&tree_lock);
	/* The tree functions report a negative errno, while fuse_reply_err takes the positive one,
	   with 0 for success. */
	fuse_reply_err(req, -error);
}

static void ll_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	NODE_OR_FAIL(dir, newparent);
	int error = tree_find(dir, newname) ? -EEXIST : tree_add(dir, newname, node);
	if (error)
		fuse_reply_err(req, -error);
	else
		reply_entry(req, node);
	pthread_mutex_unlock(&tree_lock);
}

static void ll_readlink(fuse_req_t req, fuse_ino_t ino)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	char target[4096];
	/* The stored size does not count a NUL, so one is added here and the copy stops at 4095 bytes
	   to leave room: a size of 5 copies 5 bytes and ends at target[5]. */
	size_t n = node->size < sizeof(target) - 1 ? node->size : sizeof(target) - 1;
	memcpy(target, node->data, n);
	target[n] = '\0';
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_readlink(req, target);
}

static void ll_open(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	if (fi->flags & O_TRUNC) {
		tree_resize(node, 0);
		tree_touch(&node->mtime);
		node->ctime = node->mtime;
	}
	node->open_count++;
	fi->fh = ino;
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_open(req, fi);
}

static void ll_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	/* malloc(0) may return NULL, which would pass for a lack of memory, so at least one byte is
	   asked for. */
	char *buf = malloc(size ? size : 1);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	pthread_mutex_lock(&tree_lock);
	struct tree_node *node = node_at(ino);
	size_t n = node ? tree_read(node, buf, size, off) : 0;
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_buf(req, buf, n);
	free(buf);
}

static void ll_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
		     struct fuse_open_info *fi)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	/* The end is read under the lock that also covers the write, so two appends cannot land on the
	   same bytes: with size 10, 5 bytes go to 10 through 14 whatever off says. */
	if (fi->flags & O_APPEND)
		off = (off_t)node->size;
	int written = tree_write(node, buf, size, off);
	pthread_mutex_unlock(&tree_lock);
	if (written < 0)
		fuse_reply_err(req, -written);
	else
		fuse_reply_write(req, (size_t)written);
}

static void ll_release(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&tree_lock);
	struct tree_node *node = node_at(ino);
	if (node) {
		node->open_count--;
		drop_if_unused(node);
	}
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_err(req, 0);
}

static void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	char *buf = malloc(size);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(dir, ino);
	/* Offsets are positions: 1 ".", 2 "..", then entry i at i + 3. */
	size_t used = 0;
	/* With 2 entries, i runs from 0 to 3 and the offsets handed out are 1 to 4. A call with off 4
	   adds nothing, and the empty reply tells the kernel that the listing is over. */
	for (off_t i = off; i < (off_t)dir->entry_count + 2; i++) {
		struct stat st;
		memset(&st, 0, sizeof(st));
		const char *name;
		if (i == 0) {
			name = ".";
			st.st_ino = dir->ino;
			st.st_mode = S_IFDIR;
		} else if (i == 1) {
			name = "..";
			st.st_ino = FUSE_ROOT_ID;
			st.st_mode = S_IFDIR;
		} else {
			name = dir->entries[i - 2].name;
			tree_stat(dir->entries[i - 2].node, &st);
		}
		size_t need = fuse_add_direntry(req, buf + used, size - used, name, &st, i + 1);
		/* When an entry does not fit, fuse_add_direntry returns the size it needs without writing
		   it. The entry is left for the next call, which starts at its position. */
		if (need > size - used)
			break;
		used += need;
	}
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_buf(req, buf, used);
	free(buf);
}

static void ll_statfs(fuse_req_t req, fuse_ino_t ino)
{
	(void)ino;
	struct statvfs st;
	memset(&st, 0, sizeof(st));
	st.f_bsize = st.f_frsize = 4096;
	/* Fixed figures: 1 << 20 blocks of 4096 bytes make 4 GiB, all of it reported free. */
	st.f_blocks = st.f_bfree = st.f_bavail = 1 << 20;
	st.f_files = st.f_ffree = 1 << 20;
	st.f_namemax = 255;
	fuse_reply_statfs(req, &st);
}

static void ll_setxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	int error = tree_setxattr(node, name, value, size, flags);
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_err(req, -error);
}

static void ll_getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
	char *value = malloc(size ? size : 1);
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	int got = value ? tree_getxattr(node, name, value, size) : -ENOMEM;
	pthread_mutex_unlock(&tree_lock);
	/* A size of 0 asks how long the value is, so the length is sent; otherwise the bytes are.
	   ll_listxattr does the same for the list of names. */
	if (got < 0)
		fuse_reply_err(req, -got);
	else if (size == 0)
		fuse_reply_xattr(req, (size_t)got);
	else
		fuse_reply_buf(req, value, (size_t)got);
	free(value);
}

static void ll_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
	char *list = malloc(size ? size : 1);
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	int got = list ? tree_listxattr(node, list, size) : -ENOMEM;
	pthread_mutex_unlock(&tree_lock);
	if (got < 0)
		fuse_reply_err(req, -got);
	else if (size == 0)
		fuse_reply_xattr(req, (size_t)got);
	else
		fuse_reply_buf(req, list, (size_t)got);
	free(list);
}

static void ll_removexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
	pthread_mutex_lock(&tree_lock);
	NODE_OR_FAIL(node, ino);
	int error = tree_removexattr(node, name);
	pthread_mutex_unlock(&tree_lock);
	fuse_reply_err(req, -error);
}

static void ll_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_open_info *fi)
{
	(void)ino, (void)datasync, (void)fi;
	/* The contents live in memory alone, so there is nothing to write out. */
	fuse_reply_err(req, 0);
}

static const struct fuse_node_operations ll_ops = {
	.lookup = ll_lookup,
	.forget = ll_forget,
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
	.write = ll_write,
	.release = ll_release,
	.fsync = ll_fsync,
	.readdir = ll_readdir,
	.statfs = ll_statfs,
	.setxattr = ll_setxattr,
	.getxattr = ll_getxattr,
	.listxattr = ll_listxattr,
	.removexattr = ll_removexattr,
	.create = ll_create,
};

int main(int argc, char *argv[])
{
	struct fuse_arg_vector args = FUSE_ARGS_INIT(argc, argv);
	struct fuse_cmdline_settings opts;
	int status = 1;

	if (fuse_parse_cmdline_312(&args, &opts) != 0)
		return 1;
	if (opts.print_help) {
		printf("usage: %s [options] <mountpoint>\n\n", argv[0]);
		fuse_cmdline_help();
		fuse_lowlevel_help();
		status = 0;
		goto out;
	}
	if (opts.print_version) {
		fuse_lowlevel_version();
		status = 0;
		goto out;
	}
	if (!opts.mountpoint) {
		fprintf(stderr, "usage: %s [options] <mountpoint>\n", argv[0]);
		goto out;
	}
	/* The kernel uses FUSE_ROOT_ID without looking it up first, so the root must be in the table
	   before requests arrive. */
	remember(tree_root());

	struct fuse_lowlevel_session *se = fuse_session_new(&args, &ll_ops, sizeof(ll_ops), NULL);
	if (!se)
		goto out;
	/* From here a failed step jumps to the label that undoes the steps before it, in reverse
	   order; a normal end falls through the same labels. */
	if (fuse_set_signal_handlers(se) != 0)
		goto destroy;
	if (fuse_session_mount(se, opts.mountpoint) != 0)
		goto remove_handlers;
	/* This comes after the mount, so that mount errors still reach the terminal, and before the
	   loop, because worker threads would not survive the fork. */
	fuse_daemonize(opts.foreground);
	if (opts.single_thread) {
		status = fuse_session_loop(se);
	} else {
		struct fuse_loop_settings *loop = fuse_loop_cfg_create();
		fuse_loop_cfg_set_max_threads(loop, opts.max_threads);
		status = fuse_session_loop_mt_312(se, loop);
		fuse_loop_cfg_destroy(loop);
	}
	fuse_session_unmount(se);
remove_handlers:
	fuse_remove_signal_handlers(se);
destroy:
	fuse_session_destroy(se);
out:
	free(opts.mountpoint);
	fuse_opt_free_args(&args);
	/* A loop stopped by SIGHUP, SIGINT or SIGTERM returns that signal's number:
	 * passed on, so that whoever started it sees what ended it. */
	return status == SIGHUP || status == SIGINT || status == SIGTERM ? status : status ? 1 : 0;
}
