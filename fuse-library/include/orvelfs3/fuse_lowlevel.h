/* Low-level interface: sessions, requests, the node operation table,
 * replies and notifications. */
#ifndef ORVELFS3_FUSE_LOWLEVEL_H
#define ORVELFS3_FUSE_LOWLEVEL_H

#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "orvelfs3/fuse_common.h"
/* A main needs the argument vector and FUSE_ARGS_INIT with this header alone. */
#include "orvelfs3/fuse_opt.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

typedef uint64_t fuse_ino_t;

struct fuse_lowlevel_session;
struct fuse_request;
typedef struct fuse_request *fuse_req_t;
struct fuse_poll_handle;
struct fuse_custom_io_ctx;

/* Caller identity of a request. */
struct fuse_request_context {
	uid_t uid;
	gid_t gid;
	pid_t pid;
	uint16_t umask; /* 0 unless MKNOD, MKDIR, CREATE or TMPFILE carried one */
};

/* File attributes with the Darwin fields (birth and backup times, flags). */
struct fuse_darwin_attr_record {
	uint64_t ino;
	uint16_t mode;
	uint16_t nlink;
	uint32_t uid;
	uint32_t gid;
	uint32_t rdev;
	int64_t atime;
	int64_t atimensec;
	int64_t mtime;
	int64_t mtimensec;
	int64_t ctime;
	int64_t ctimensec;
	int64_t crtime;
	int64_t crtimensec;
	int64_t bkuptime;
	int64_t bkuptimensec;
	uint64_t size;
	uint64_t blocks;
	uint32_t blksize;
	uint32_t flags;
	uint8_t reserved[64];
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_darwin_attr_record) == 192, "fuse_darwin_attr_record is 192 bytes");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, mode) == 8, "mode at 8");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, nlink) == 10, "nlink at 10");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, uid) == 12, "uid at 12");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, gid) == 16, "gid at 16");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, rdev) == 20, "rdev at 20");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, atime) == 24, "atime at 24");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, mtime) == 40, "mtime at 40");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, ctime) == 56, "ctime at 56");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, crtime) == 72, "crtime at 72");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, bkuptime) == 88, "bkuptime at 88");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, size) == 104, "size at 104");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, blocks) == 112, "blocks at 112");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, blksize) == 120, "blksize at 120");
FUSE_STATIC_ASSERT(offsetof(struct fuse_darwin_attr_record, flags) == 124, "flags at 124");

struct fuse_entry_reply {
	fuse_ino_t ino;
	uint64_t generation;
	struct stat attr;
	double attr_timeout;
	double entry_timeout;
};

struct fuse_darwin_entry_reply {
	fuse_ino_t ino;
	uint64_t generation;
	struct fuse_darwin_attr_record attr;
	double attr_timeout;
	double entry_timeout;
};

/* Attribute record handed to setattr and taken by the attribute replies. */
#if FUSE_DARWIN_ENABLE_EXTENSIONS
typedef struct fuse_darwin_attr_record fuse_attr_record_t;
typedef struct fuse_darwin_entry_reply fuse_entry_record_t;
typedef struct statfs fuse_statfs_record_t;
#else
typedef struct stat fuse_attr_record_t;
typedef struct fuse_entry_reply fuse_entry_record_t;
typedef struct statvfs fuse_statfs_record_t;
#endif

/* The node id of the root directory: the first lookup's parent. */
#ifndef FUSE_ROOT_ID
#define FUSE_ROOT_ID 1u
#endif

/* Bits of setattr's to_set: which attributes the request changes. */
#define FUSE_SET_ATTR_MODE (1 << 0)
#define FUSE_SET_ATTR_UID (1 << 1)
#define FUSE_SET_ATTR_GID (1 << 2)
#define FUSE_SET_ATTR_SIZE (1 << 3)
#define FUSE_SET_ATTR_ATIME (1 << 4)
#define FUSE_SET_ATTR_MTIME (1 << 5)
#define FUSE_SET_ATTR_ATIME_NOW (1 << 7)  /* set the access time to now */
#define FUSE_SET_ATTR_MTIME_NOW (1 << 8)  /* set the modification time to now */
#define FUSE_SET_ATTR_CTIME (1 << 10)
/* With the Darwin extensions only. */
#define FUSE_SET_ATTR_CRTIME (1 << 28)
#define FUSE_SET_ATTR_BKUPTIME (1 << 30)
#define FUSE_SET_ATTR_FLAGS (1u << 31)

struct fuse_forget_data {
	fuse_ino_t ino;
	uint64_t nlookup;
};

/* The file system's operations. Every entry that gets a request answers it
 * exactly once with a reply function. The Darwin extensions (bit 0 of the
 * version record's darwin_flags) add a position to setxattr and getxattr and
 * pass fuse_darwin_attr_record to setattr; build with
 * FUSE_DARWIN_ENABLE_EXTENSIONS to get those forms. */
struct fuse_node_operations {
	void (*init)(void *userdata, struct fuse_conn_caps *conn);
	void (*destroy)(void *userdata);
	void (*lookup)(fuse_req_t req, fuse_ino_t parent, const char *name);
	void (*forget)(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
	void (*getattr)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi);
	void (*setattr)(fuse_req_t req, fuse_ino_t ino, fuse_attr_record_t *attr, int to_set,
			struct fuse_open_info *fi);
	void (*readlink)(fuse_req_t req, fuse_ino_t ino);
	void (*mknod)(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev);
	void (*mkdir)(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode);
	void (*unlink)(fuse_req_t req, fuse_ino_t parent, const char *name);
	void (*rmdir)(fuse_req_t req, fuse_ino_t parent, const char *name);
	void (*symlink)(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name);
	void (*rename)(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
		       const char *newname, unsigned int flags);
	void (*link)(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname);
	void (*open)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi);
	void (*read)(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi);
	void (*write)(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
		      struct fuse_open_info *fi);
	void (*flush)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi);
	void (*release)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi);
	void (*fsync)(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_open_info *fi);
	void (*opendir)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi);
	void (*readdir)(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi);
	void (*releasedir)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi);
	void (*fsyncdir)(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_open_info *fi);
	void (*statfs)(fuse_req_t req, fuse_ino_t ino);
#if FUSE_DARWIN_ENABLE_EXTENSIONS
	void (*setxattr)(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size,
			 int flags, uint32_t position);
	void (*getxattr)(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size, uint32_t position);
#else
	void (*setxattr)(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size,
			 int flags);
	void (*getxattr)(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size);
#endif
	void (*listxattr)(fuse_req_t req, fuse_ino_t ino, size_t size);
	void (*removexattr)(fuse_req_t req, fuse_ino_t ino, const char *name);
	void (*access)(fuse_req_t req, fuse_ino_t ino, int mask);
	void (*create)(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
		       struct fuse_open_info *fi);
	void (*getlk)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi, struct flock *lock);
	void (*setlk)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi, struct flock *lock, int sleep);
	void (*bmap)(fuse_req_t req, fuse_ino_t ino, size_t blocksize, uint64_t idx);
	void (*ioctl)(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, struct fuse_open_info *fi,
		      unsigned int flags, const void *in_buf, size_t in_bufsz, size_t out_bufsz);
	void (*poll)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi, struct fuse_poll_handle *ph);
	void (*write_buf)(fuse_req_t req, fuse_ino_t ino, struct fuse_data_bufvec *bufv, off_t off,
			  struct fuse_open_info *fi);
	void (*retrieve_reply)(fuse_req_t req, void *cookie, fuse_ino_t ino, off_t offset,
			       struct fuse_data_bufvec *bufv);
	void (*forget_multi)(fuse_req_t req, size_t count, struct fuse_forget_data *forgets);
	void (*flock)(fuse_req_t req, fuse_ino_t ino, struct fuse_open_info *fi, int op);
	void (*fallocate)(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
			  struct fuse_open_info *fi);
	void (*readdirplus)(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_open_info *fi);
	void (*copy_file_range)(fuse_req_t req, fuse_ino_t ino_in, off_t off_in, struct fuse_open_info *fi_in,
				fuse_ino_t ino_out, off_t off_out, struct fuse_open_info *fi_out, size_t len,
				int flags);
	void (*lseek)(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, struct fuse_open_info *fi);
	void (*tmpfile)(fuse_req_t req, fuse_ino_t parent, mode_t mode, struct fuse_open_info *fi);
	void (*setvolname)(fuse_req_t req, const char *name);
	void (*monitor)(fuse_req_t req, fuse_ino_t ino, uint32_t value);
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_node_operations) == 376, "47 operation slots");

/* Custom channel I/O. The user data handed to read and writev is the custom
 * I/O context's when one is set, else the session's. */
struct fuse_custom_io_ops {
	ssize_t (*writev)(int fd, struct iovec *iov, int count, void *userdata);
	ssize_t (*read)(int fd, void *buf, size_t size, void *userdata);
	void (*reserved1)(void);
	void (*reserved2)(void);
	int (*clone_fd)(int fd);
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_custom_io_ops) == 40, "fuse_custom_io_ops is 40 bytes");

/* Session */

struct fuse_lowlevel_session *fuse_session_new_versioned(struct fuse_arg_vector *args,
							 const struct fuse_node_operations *op, size_t op_size,
							 const struct fuse_version_record *version,
							 void *userdata);
struct fuse_lowlevel_session *fuse_session_new_30(struct fuse_arg_vector *args,
						  const struct fuse_node_operations *op, size_t op_size,
						  void *userdata);
struct fuse_lowlevel_session *fuse_session_new(struct fuse_arg_vector *args,
					       const struct fuse_node_operations *op, size_t op_size,
					       void *userdata);

int fuse_session_custom_io_317(struct fuse_lowlevel_session *se, const struct fuse_custom_io_ops *io,
			       size_t io_size, int fd);
int fuse_session_custom_io_30(struct fuse_lowlevel_session *se, const struct fuse_custom_io_ops *io, int fd);
int fuse_session_custom_io(struct fuse_lowlevel_session *se, const struct fuse_custom_io_ops *io, int fd);

struct fuse_custom_io_ctx *fuse_custom_io_ctx_new(void *userdata, void (*destroy)(void *userdata));
void fuse_custom_io_ctx_destroy(struct fuse_custom_io_ctx *ctx);

/* Custom I/O for a stream socket: each read returns one whole request, each
 * direction is serial. fuse_socket_io_new's result is released with
 * fuse_socket_io_destroy; the context's user data is the socket state, and
 * it is released with fuse_custom_io_ctx_destroy. */
struct fuse_custom_io_ops *fuse_socket_io_new(void);
void fuse_socket_io_destroy(struct fuse_custom_io_ops *io);
struct fuse_custom_io_ctx *fuse_socket_io_ctx_new(void);
/* The user data a context carries. */
void *fuse_custom_io_ctx_userdata(struct fuse_custom_io_ctx *ctx);

/* Reads one request; returns its size, 0 when the session ended, or a
 * negative errno. A buffer without memory gets a plain allocation that the
 * caller frees. */
int fuse_session_receive_buf(struct fuse_lowlevel_session *se, struct fuse_data_buf *buf);
void fuse_session_process_buf(struct fuse_lowlevel_session *se, const struct fuse_data_buf *buf);

void fuse_session_exit(struct fuse_lowlevel_session *se);
int fuse_session_exited(struct fuse_lowlevel_session *se);
void fuse_session_reset(struct fuse_lowlevel_session *se);
int fuse_session_fd(struct fuse_lowlevel_session *se);

struct fuse_lowlevel_session *fuse_session_get(struct fuse_lowlevel_session *se);
void fuse_session_put(struct fuse_lowlevel_session *se);
void fuse_session_destroy(struct fuse_lowlevel_session *se);

void fuse_lowlevel_version(void);
void fuse_lowlevel_help(void);

/* Requests */

typedef void (*fuse_interrupt_func_t)(fuse_req_t req, void *data);

void *fuse_req_userdata(fuse_req_t req);
const struct fuse_request_context *fuse_req_ctx(fuse_req_t req);
int fuse_req_getgroups(fuse_req_t req, int size, gid_t list[]);
void fuse_req_interrupt_func(fuse_req_t req, fuse_interrupt_func_t func, void *data);
int fuse_req_interrupted(fuse_req_t req);

/* Replies: each finishes the request whatever the write gave and returns 0
 * or a negative errno. */

int fuse_send_reply_iov_nofree(fuse_req_t req, int error, struct iovec *iov, int count);
int fuse_reply_err(fuse_req_t req, int err);
void fuse_reply_none(fuse_req_t req);
int fuse_reply_iov(fuse_req_t req, const struct iovec *iov, int count);
int fuse_reply_buf(fuse_req_t req, const char *buf, size_t size);
int fuse_reply_readlink(fuse_req_t req, const char *link);
int fuse_reply_data(fuse_req_t req, struct fuse_data_bufvec *bufv, int flags);
int fuse_reply_open(fuse_req_t req, const struct fuse_open_info *fi);
int fuse_reply_write(fuse_req_t req, size_t count);
int fuse_reply_xattr(fuse_req_t req, size_t count);
int fuse_reply_lock(fuse_req_t req, const struct flock *lock);
int fuse_reply_bmap(fuse_req_t req, uint64_t idx);
int fuse_reply_lseek(fuse_req_t req, off_t off);
int fuse_reply_poll(fuse_req_t req, unsigned revents);
int fuse_reply_ioctl(fuse_req_t req, int result, const void *buf, size_t size);
int fuse_reply_ioctl_iov(fuse_req_t req, int result, const struct iovec *iov, int count);
int fuse_reply_ioctl_retry(fuse_req_t req, const struct iovec *in_iov, size_t in_count,
			   const struct iovec *out_iov, size_t out_count);

#if FUSE_DARWIN_ENABLE_EXTENSIONS
int fuse_reply_entry(fuse_req_t req, const struct fuse_darwin_entry_reply *e) FUSE_DARWIN_SYMBOL(fuse_reply_entry);
int fuse_reply_create(fuse_req_t req, const struct fuse_darwin_entry_reply *e, const struct fuse_open_info *fi)
	FUSE_DARWIN_SYMBOL(fuse_reply_create);
int fuse_reply_attr(fuse_req_t req, const struct fuse_darwin_attr_record *attr, double attr_timeout)
	FUSE_DARWIN_SYMBOL(fuse_reply_attr);
int fuse_reply_statfs(fuse_req_t req, const struct statfs *stbuf) FUSE_DARWIN_SYMBOL(fuse_reply_statfs);
size_t fuse_add_direntry(fuse_req_t req, char *buf, size_t bufsize, const char *name,
			 const struct fuse_darwin_attr_record *attr, off_t off) FUSE_DARWIN_SYMBOL(fuse_add_direntry);
size_t fuse_add_direntry_plus(fuse_req_t req, char *buf, size_t bufsize, const char *name,
			      const struct fuse_darwin_entry_reply *e, off_t off)
	FUSE_DARWIN_SYMBOL(fuse_add_direntry_plus);
#else
int fuse_reply_entry(fuse_req_t req, const struct fuse_entry_reply *e);
int fuse_reply_create(fuse_req_t req, const struct fuse_entry_reply *e, const struct fuse_open_info *fi);
int fuse_reply_attr(fuse_req_t req, const struct stat *attr, double attr_timeout);
int fuse_reply_statfs(fuse_req_t req, const struct statvfs *stbuf);
/* Packers return the size the entry needs and write it only when it fits. */
size_t fuse_add_direntry(fuse_req_t req, char *buf, size_t bufsize, const char *name, const struct stat *stbuf,
			 off_t off);
size_t fuse_add_direntry_plus(fuse_req_t req, char *buf, size_t bufsize, const char *name,
			      const struct fuse_entry_reply *e, off_t off);
#endif

/* Notifications */

int fuse_lowlevel_notify_poll(struct fuse_poll_handle *ph);
int fuse_lowlevel_notify_inval_inode(struct fuse_lowlevel_session *se, fuse_ino_t ino, off_t off, off_t len);
int fuse_lowlevel_notify_inval_entry(struct fuse_lowlevel_session *se, fuse_ino_t parent, const char *name,
				     size_t namelen);
int fuse_lowlevel_notify_expire_entry(struct fuse_lowlevel_session *se, fuse_ino_t parent, const char *name,
				      size_t namelen);
int fuse_lowlevel_notify_delete(struct fuse_lowlevel_session *se, fuse_ino_t parent, fuse_ino_t child,
				const char *name, size_t namelen);
int fuse_lowlevel_notify_store(struct fuse_lowlevel_session *se, fuse_ino_t ino, off_t offset,
			       struct fuse_data_bufvec *bufv, int flags);
int fuse_lowlevel_notify_retrieve(struct fuse_lowlevel_session *se, fuse_ino_t ino, size_t size, off_t offset,
				  void *cookie);
void fuse_pollhandle_destroy(struct fuse_poll_handle *ph);

int fuse_passthrough_open(fuse_req_t req, int fd);
int fuse_passthrough_close(fuse_req_t req, int backing_id);

/* Loops */

#define FUSE_LOOP_SETTINGS_VERSION 0x7FFFFFFD

/* Multi-threaded loop settings; made by fuse_loop_cfg_create. */
struct fuse_loop_settings {
	uint32_t version;
	uint32_t clone_fd;
	uint32_t max_idle_threads; /* UINT32_MAX: no limit */
	uint32_t max_threads;
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_loop_settings) == 16, "fuse_loop_settings is 16 bytes");

/* The older settings form of fuse_session_loop_mt_32. */
struct fuse_loop_settings_32 {
	uint32_t clone_fd;
	uint32_t max_idle_threads;
};

/* Serves the session until it exits; returns its error, else the last
 * negative receive result, else 0. */
int fuse_session_loop(struct fuse_lowlevel_session *se);
int fuse_session_loop_mt_312(struct fuse_lowlevel_session *se, struct fuse_loop_settings *settings);
int fuse_session_loop_mt_32(struct fuse_lowlevel_session *se, struct fuse_loop_settings_32 *old_settings);
int fuse_session_loop_mt_31(struct fuse_lowlevel_session *se, int clone_fd);

struct fuse_loop_settings *fuse_loop_cfg_create(void);
void fuse_loop_cfg_destroy(struct fuse_loop_settings *settings);
int fuse_loop_cfg_verify(struct fuse_loop_settings *settings);
void fuse_loop_cfg_set_idle_threads(struct fuse_loop_settings *settings, unsigned int value);
void fuse_loop_cfg_set_max_threads(struct fuse_loop_settings *settings, unsigned int value);
void fuse_loop_cfg_set_clone_fd(struct fuse_loop_settings *settings, unsigned int value);
void fuse_loop_cfg_convert(struct fuse_loop_settings *settings, struct fuse_loop_settings_32 *old_settings);

/* A worker's counted descriptor; requests received on it hold a reference. */
struct fuse_channel;
struct fuse_channel *fuse_chan_get(struct fuse_channel *ch);
void fuse_chan_put(struct fuse_channel *ch);

/* Starts a thread with termination signals blocked and the stack size of
 * FUSE_THREAD_STACK; 0 or -1. */
int fuse_start_thread(pthread_t *thread_out, void *(*start)(void *), void *arg);

/* Signals */

/* SIGHUP, SIGINT and SIGTERM end the session with the signal number as its
 * error; SIGPIPE is ignored. 0 or -1. */
int fuse_set_signal_handlers(struct fuse_lowlevel_session *se);
/* A crash signal logs a backtrace and aborts. 0 or -1. */
int fuse_set_fail_signal_handlers(struct fuse_lowlevel_session *se);
void fuse_remove_signal_handlers(struct fuse_lowlevel_session *se);

/* Mounting */

/* Gives the session its channel: the descriptor of a "/dev/fd/N" mount
 * point, or the one the host's mount program hands back. 0 or -1. */
int fuse_session_mount(struct fuse_lowlevel_session *se, const char *mountpoint);
/* Unmounts what the session mounted (forced once the session exited). */
void fuse_session_unmount(struct fuse_lowlevel_session *se);

/* Runs the mount program for mountpoint with the options in opts (a
 * comma-separated string, required) and returns the channel descriptor,
 * or -1. Nothing waits for the program's status. */
int fuse_open_channel(const char *mountpoint, const char *opts);

/* "@executable_path/..." and "@loader_path/..." resolved against the real
 * directory of the main executable or of this library; any other path
 * copied. A malloc'd string, or null. */
char *fuse_darwin_resource_path(const char *path);

/* Runs the mount tool with "--version" (output to our standard output). */
void fuse_mount_version(void);

/* Mount-point utilities */

/* The N of "/dev/fd/N" (nothing after it), else -1. */
int fuse_mnt_parse_fuse_fd(const char *mountpoint);
/* A malloc'd canonical path for mnt (its last component need not exist),
 * or null with a message on standard error naming progname. */
char *fuse_mnt_resolve_path(const char *progname, const char *mnt);
int fuse_mnt_umount(const char *progname, const char *abs_mnt, const char *rel_mnt, int lazy);
int fuse_mnt_check_fuseblk(void);
int fuse_mnt_add_mount(const char *progname, const char *fsname, const char *mnt, const char *type,
		       const char *opts);
int fuse_mnt_remove_mount(const char *progname, const char *mnt);

/* Command line */

/* What fuse_parse_cmdline found; mountpoint is malloc'd (or null). */
struct fuse_cmdline_settings {
	int32_t single_thread;
	int32_t foreground;
	int32_t debug;
	int32_t subtype_given;
	char *mountpoint;
	int32_t print_version;
	int32_t print_help;
	int32_t clone_fd;
	uint32_t max_idle_threads; /* 4294967295 (-1): no limit */
	uint32_t max_threads;
};

/* The older form, without max_threads. */
struct fuse_cmdline_settings_30 {
	int32_t single_thread;
	int32_t foreground;
	int32_t debug;
	int32_t subtype_given;
	char *mountpoint;
	int32_t print_version;
	int32_t print_help;
	int32_t clone_fd;
	uint32_t max_idle_threads;
};

/* Takes -h, -V, -d, -f, -s, the loop options and the one mount point out of
 * args (the rest stays for the later parsers) and adds -osubtype=<program
 * name> unless fsname= or subtype= was given. 0 or -1. */
int fuse_parse_cmdline_312(struct fuse_arg_vector *args, struct fuse_cmdline_settings *opts);
int fuse_parse_cmdline_30(struct fuse_arg_vector *args, struct fuse_cmdline_settings_30 *opts);
int fuse_parse_cmdline(struct fuse_arg_vector *args, struct fuse_cmdline_settings_30 *opts);

/* Prints the command-line options' help on standard output. */
void fuse_cmdline_help(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
