/* A file system of a few fixed files in its root, each failing one way, on the path
 * interface, or on the low-level one when built with FAULTY_LOW_LEVEL:
 *
 *   good-a, good-b      plain files holding their own name
 *   bad-eio, bad-eacces, bad-estale
 *                       listed, but looking them up fails with that error
 *   flush-fails         written as any file, but its flush fails with EIO
 *   stored-at-flush     keeps what is written aside and stores it only at a flush,
 *                       as a network or object store does: a file system never
 *                       flushed keeps nothing
 *
 * Sizes and contents are what was stored; a truncation is stored at once. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef FAULTY_LOW_LEVEL
#include "orvelfs3/fuse_lowlevel.h"
#else
#include "orvelfs3/fuse.h"
#endif

/* Serves a fixed table of in-memory files through FUSE, with a handler set and a main for either
   interface chosen at build time. Handlers turn an inode number or a path into a table entry, then
   call the shared read, write, truncate and flush helpers, which return a count or 0, or a
   negative errno. One mutex guards the changing contents, and the helpers take it for granted that
   their caller holds it. Initial contents must be filled in before serving starts, since that step
   takes no lock. */
struct file {
	const char *name;
	/* A positive errno, or 0 for a file that can be looked up; handlers negate it where their
	   interface wants negative results. */
	int lookup_error;
	bool flush_fails;
	bool stored_at_flush;
	/* Heap memory owned by this entry, NULL until something is first stored. After a cut to
	   nothing it can be non-NULL with size 0, so the size decides what is there, not the pointer. */
	char *stored;
	size_t stored_size;
	char *pending; /* stored-at-flush: what was written since, over what was stored */
	size_t pending_size;
	/* Kept apart from the pointer because a pending copy of an empty file starts out as NULL with
	   size 0 and still counts as pending. */
	bool has_pending;
};

/* The position fixes the inode number: good-a is 2, bad-eio 3, stored-at-flush 8. Lookups and
   listings both derive their numbers from it. */
static struct file files[] = {
	{"good-a", 0, false, false, NULL, 0, NULL, 0, false},
	{"bad-eio", EIO, false, false, NULL, 0, NULL, 0, false},
	{"bad-eacces", EACCES, false, false, NULL, 0, NULL, 0, false},
	{"bad-estale", ESTALE, false, false, NULL, 0, NULL, 0, false},
	{"good-b", 0, false, false, NULL, 0, NULL, 0, false},
	{"flush-fails", 0, true, false, NULL, 0, NULL, 0, false},
	{"stored-at-flush", 0, false, true, NULL, 0, NULL, 0, false},
};
enum { file_count = sizeof(files) / sizeof(files[0]) };
/* Guards the buffers, their sizes and has_pending. Names and lookup errors never change after
   start, so open can search the table without it. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Inode numbers: 1 the root, 2 + i the i-th file. */
static struct file *file_of(unsigned long ino)
{
	/* With seven files the valid numbers are 2 to 8; the root and 0 give NULL, so callers must
	   deal with the root themselves. */
	return ino >= 2 && ino < 2 + file_count ? &files[ino - 2] : NULL;
}

static struct file *file_named(const char *name)
{
	for (size_t i = 0; i < file_count; i++)
		if (strcmp(files[i].name, name) == 0)
			return &files[i];
	return NULL;
}

/* The inode must be the root or one of the files, as the entry is used below without a NULL check. */
static void describe(unsigned long ino, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	st->st_ino = ino;
	st->st_uid = getuid();
	st->st_gid = getgid();
	if (ino == 1) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return;
	}
	st->st_mode = S_IFREG | 0666;
	st->st_nlink = 1;
	/* Only what is stored counts: after 5 bytes are appended to a stored 6, the size stays 6 until
	   the flush. */
	st->st_size = (off_t)file_of(ino)->stored_size;
}

/* Grows or cuts `bytes` to `size`, new bytes zero. */
static int resize(char **bytes, size_t *length, size_t size)
{
	/* Cutting only lowers the length and keeps the memory. Growing never asks realloc for 0 bytes,
	   so NULL there means out of memory, and the old buffer and length are then left as they were. */
	if (size > *length) {
		char *grown = realloc(*bytes, size);
		if (!grown)
			return -ENOMEM;
		/* Also wipes bytes left from an earlier cut: 5 bytes cut to 2 and grown to 4 read as the
		   first 2 and two zeros. */
		memset(grown + *length, 0, size - *length);
		*bytes = grown;
	}
	*length = size;
	return 0;
}

static int write_file(struct file *f, const char *buf, size_t size, off_t off)
{
	char **bytes = &f->stored;
	size_t *length = &f->stored_size;
	if (f->stored_at_flush) {
		/* The first write after a flush starts from a copy of the stored bytes, so that pending is
		   the whole new file and a flush can simply swap it in. Later writes add to the same copy. */
		if (!f->has_pending) {
			f->pending = NULL;
			f->pending_size = 0;
			int res = resize(&f->pending, &f->pending_size, f->stored_size);
			if (res)
				return res;
			if (f->stored_size)
				memcpy(f->pending, f->stored, f->stored_size);
			f->has_pending = true;
		}
		bytes = &f->pending;
		length = &f->pending_size;
	}
	if (off < 0)
		return -EINVAL;
	size_t end = (size_t)off + size;
	/* A write inside the file leaves the length alone; one that starts past the end leaves a gap
	   of zeros, as in a sparse file. */
	if (end > *length) {
		int res = resize(bytes, length, end);
		if (res)
			return res;
	}
	memcpy(*bytes + off, buf, size);
	return (int)size;
}

static int flush_file(struct file *f)
{
	/* Fails before touching anything; such a file's writes went straight to stored, so its data is
	   kept although the close reports an error. */
	if (f->flush_fails)
		return -EIO;
	if (f->stored_at_flush && f->has_pending) {
		free(f->stored);
		/* Ownership of the buffer moves to stored. Clearing pending afterwards keeps the next
		   write from changing or freeing the same memory through two pointers. */
		f->stored = f->pending;
		f->stored_size = f->pending_size;
		f->pending = NULL;
		f->pending_size = 0;
		f->has_pending = false;
	}
	return 0;
}

static int truncate_file(struct file *f, off_t size)
{
	if (size < 0)
		return -EINVAL;
	int res = resize(&f->stored, &f->stored_size, (size_t)size);
	/* The pending copy is cut or grown too; otherwise the next flush would bring back the old
	   length. */
	if (!res && f->has_pending)
		res = resize(&f->pending, &f->pending_size, (size_t)size);
	return res;
}

static int read_file(struct file *f, char *buf, size_t size, off_t off)
{
	/* At or past the end a read returns 0, the end of file. The check also keeps the subtraction
	   below from wrapping: 6 stored bytes read from offset 4 give at most 2. */
	if (off < 0 || (size_t)off >= f->stored_size)
		return 0;
	if (size > f->stored_size - (size_t)off)
		size = f->stored_size - (size_t)off;
	memcpy(buf, f->stored + off, size);
	return (int)size;
}

static void fill_initial_contents(void)
{
	/* Files with a planned failure or delayed storing start empty; the two good ones get their
	   names as contents. */
	for (size_t i = 0; i < file_count; i++)
		if (!files[i].lookup_error && !files[i].flush_fails && !files[i].stored_at_flush)
			write_file(&files[i], files[i].name, strlen(files[i].name), 0);
}

#ifdef FAULTY_LOW_LEVEL

static void faulty_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	struct fuse_entry_reply e;
	/* Zeroed so that the reply fields not set here go out as 0. */
	memset(&e, 0, sizeof(e));
	pthread_mutex_lock(&lock);
	struct file *f = parent == 1 ? file_named(name) : NULL;
	/* An unknown name, or a parent other than the root, gives ENOENT; a listed bad file gives its
	   own error. */
	if (!f || f->lookup_error) {
		pthread_mutex_unlock(&lock);
		fuse_reply_err(req, !f ? ENOENT : f->lookup_error);
		return;
	}
	e.ino = (fuse_ino_t)(f - files) + 2;
	describe(e.ino, &e.attr);
	pthread_mutex_unlock(&lock);
	fuse_reply_entry(req, &e);
}

static void faulty_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)fi;
	struct stat st;
	pthread_mutex_lock(&lock);
	if (ino != 1 && !file_of(ino)) {
		pthread_mutex_unlock(&lock);
		fuse_reply_err(req, ENOENT);
		return;
	}
	describe(ino, &st);
	pthread_mutex_unlock(&lock);
	fuse_reply_attr(req, &st, 0);
}

/* Only a size change is carried out. Other requested attributes are left as they are, and the
   reply shows the real state. The root has no table entry, so it gets ENOENT. */
static void faulty_setattr(fuse_req_t req, fuse_ino_t ino, fuse_attr_record_t *attr, int to_set, struct fuse_open_info *fi)
{
	(void)fi;
	struct stat st;
	pthread_mutex_lock(&lock);
	struct file *f = file_of(ino);
	int res = f ? 0 : -ENOENT;
	if (f && (to_set & FUSE_SET_ATTR_SIZE))
		res = truncate_file(f, attr->st_size);
	if (!res)
		describe(ino, &st);
	pthread_mutex_unlock(&lock);
	if (res)
		fuse_reply_err(req, -res);
	else
		fuse_reply_attr(req, &st, 0);
}

static void faulty_open(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	if (!file_of(ino))
		fuse_reply_err(req, ENOENT);
	else
		fuse_reply_open(req, fi);
}

static void faulty_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	/* malloc(0) may return NULL, which would be mistaken for a lack of memory. */
	char *buf = malloc(size ? size : 1);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	pthread_mutex_lock(&lock);
	struct file *f = file_of(ino);
	int res = f ? read_file(f, buf, size, off) : -ENOENT;
	pthread_mutex_unlock(&lock);
	if (res < 0)
		fuse_reply_err(req, -res);
	else
		fuse_reply_buf(req, buf, (size_t)res);
	free(buf);
}

static void faulty_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
			 struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&lock);
	struct file *f = file_of(ino);
	int res = f ? write_file(f, buf, size, off) : -ENOENT;
	pthread_mutex_unlock(&lock);
	if (res < 0)
		fuse_reply_err(req, -res);
	else
		fuse_reply_write(req, (size_t)res);
}

static void faulty_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&lock);
	struct file *f = file_of(ino);
	int res = f ? flush_file(f) : -ENOENT;
	pthread_mutex_unlock(&lock);
	/* Replies with error 0 on success; the helpers' negative errno is turned positive for this
	   interface. */
	fuse_reply_err(req, -res);
}

static void faulty_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	if (ino != 1) {
		fuse_reply_err(req, ENOTDIR);
		return;
	}
	/* cookies: 1 + i for the i-th file */
	char *buf = malloc(size);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	size_t used = 0;
	/* The offset is the cookie of the last entry taken: good-b, at index 4, carries 5, so the next
	   call goes on at index 5. From 7 on nothing is added, and the empty reply ends the listing. */
	for (size_t i = off < 0 ? 0 : (size_t)off; i < file_count; i++) {
		struct stat st;
		memset(&st, 0, sizeof(st));
		st.st_ino = i + 2;
		st.st_mode = S_IFREG;
		size_t one = fuse_add_direntry(req, buf + used, size - used, files[i].name, &st, (off_t)(i + 1));
		/* fuse_add_direntry returns the space an entry needs even when it did not fit; that entry
		   is left for the next call. */
		if (one > size - used)
			break;
		used += one;
	}
	fuse_reply_buf(req, buf, used);
	free(buf);
}

int main(int argc, char *argv[])
{
	fill_initial_contents();
	/* the session's own arguments: the program, -d and every -o; -f is the only way it runs */
	char **session_argv = calloc((size_t)argc + 1, sizeof(char *));
	if (!session_argv)
		return 1;
	int session_argc = 0;
	const char *mountpoint = NULL;
	session_argv[session_argc++] = argv[0];
	for (int i = 1; i < argc; i++) {
		/* Takes the option's value along with it, so that the value is not read as the mount point
		   below. */
		if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
			session_argv[session_argc++] = argv[i];
			session_argv[session_argc++] = argv[++i];
		} else if (strcmp(argv[i], "-d") == 0) {
			session_argv[session_argc++] = argv[i];
		} else if (argv[i][0] != '-') {
			/* The last argument without a leading dash wins; other dash options are dropped. */
			mountpoint = argv[i];
		}
	}
	if (!mountpoint)
		return 2;
	static const struct fuse_node_operations ops = {
		.lookup = faulty_lookup,
		.getattr = faulty_getattr,
		.setattr = faulty_setattr,
		.open = faulty_open,
		.read = faulty_read,
		.write = faulty_write,
		.flush = faulty_flush,
		.readdir = faulty_readdir,
	};
	/* The final 0 marks the vector as not allocated by the library: its strings belong to argv and
	   must not be freed. */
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
	int res = fuse_session_mount(se, mountpoint);
	if (res == 0)
		res = fuse_set_signal_handlers(se);
	/* Handlers are removed only if they were set, while unmount and destroy run on every path from
	   here. */
	if (res == 0) {
		res = fuse_session_loop(se);
		fuse_remove_signal_handlers(se);
	}
	fuse_session_unmount(se);
	fuse_session_destroy(se);
	/* A loop ended by one of these signals hands back its number, which counts as a normal end. */
	return res == 0 || res == SIGHUP || res == SIGINT || res == SIGTERM ? 0 : 1;
}

#else

static void *faulty_init(struct fuse_conn_caps *conn, struct fuse_fs_config *cfg)
{
	(void)conn;
	/* the listing's numbers are those of the lookups */
	cfg->keep_inode_numbers = 1;
	/* With no caching time the kernel asks again, so a size that changes at a flush is seen by the
	   next stat. */
	cfg->attr_timeout = 0;
	cfg->entry_timeout = 0;
	return NULL;
}

static struct file *file_at(const char *path)
{
	/* Only names directly in the root match: "/good-a" is found, "/x/good-a" is not, and "/"
	   becomes an empty name that no file has. */
	return path[0] == '/' && !strchr(path + 1, '/') ? file_named(path + 1) : NULL;
}

static int faulty_getattr(const char *path, fuse_fs_attr_t *attr, struct fuse_open_info *fi)
{
	(void)fi;
	if (strcmp(path, "/") == 0) {
		describe(1, attr);
		return 0;
	}
	pthread_mutex_lock(&lock);
	struct file *f = file_at(path);
	/* This interface has no lookup of its own, so the planned lookup errors are given here; for a
	   good file the negated 0 means success. */
	int res = !f ? -ENOENT : -f->lookup_error;
	if (!res)
		describe((unsigned long)(f - files) + 2, attr);
	pthread_mutex_unlock(&lock);
	return res;
}

static int faulty_truncate(const char *path, off_t size, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&lock);
	struct file *f = file_at(path);
	int res = f ? truncate_file(f, size) : -ENOENT;
	pthread_mutex_unlock(&lock);
	return res;
}

static int faulty_open(const char *path, struct fuse_open_info *fi)
{
	(void)fi;
	return file_at(path) ? 0 : -ENOENT;
}

static int faulty_read(const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&lock);
	struct file *f = file_at(path);
	int res = f ? read_file(f, buf, size, off) : -ENOENT;
	pthread_mutex_unlock(&lock);
	return res;
}

static int faulty_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&lock);
	struct file *f = file_at(path);
	int res = f ? write_file(f, buf, size, off) : -ENOENT;
	pthread_mutex_unlock(&lock);
	return res;
}

static int faulty_flush(const char *path, struct fuse_open_info *fi)
{
	(void)fi;
	pthread_mutex_lock(&lock);
	struct file *f = file_at(path);
	int res = f ? flush_file(f) : -ENOENT;
	pthread_mutex_unlock(&lock);
	return res;
}

static int faulty_readdir(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off, struct fuse_open_info *fi,
			  enum fuse_readdir_flags flags)
{
	(void)off, (void)fi, (void)flags;
	if (strcmp(path, "/") != 0)
		return -ENOTDIR;
	for (size_t i = 0; i < file_count; i++) {
		struct stat st;
		memset(&st, 0, sizeof(st));
		st.st_ino = i + 2;
		st.st_mode = S_IFREG;
		/* Offset 0 tells the library to collect the whole listing in one call, which is why off is
		   ignored. Bad files are listed like the others and fail only when their attributes are
		   asked for. */
		filler(buf, files[i].name, &st, 0, FUSE_FILL_DIR_DEFAULTS);
	}
	return 0;
}

static const struct fuse_path_operations faulty_ops = {
	.init = faulty_init,
	.getattr = faulty_getattr,
	.truncate = faulty_truncate,
	.open = faulty_open,
	.read = faulty_read,
	.write = faulty_write,
	.flush = faulty_flush,
	.readdir = faulty_readdir,
};

int main(int argc, char *argv[])
{
	fill_initial_contents();
	return fuse_main(argc, argv, &faulty_ops, NULL);
}

#endif
