/* High-level interface: a file system written against path names. The
 * library keeps the table of node ids the peer knows, rebuilds each
 * request's path from it and calls the path operations below. */
#ifndef ORVELFS3_FUSE_H
#define ORVELFS3_FUSE_H

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include "orvelfs3/fuse_common.h"
#include "orvelfs3/fuse_lowlevel.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

struct fuse_instance;
struct fuse_fs;
struct fuse_loop_settings;

/* Flags a file system's filler gets with an entry: FUSE_FILL_DIR_PLUS says
 * the attributes are complete. */
enum fuse_fill_dir_flags {
	FUSE_FILL_DIR_DEFAULTS = 0,
	FUSE_FILL_DIR_PLUS = (1 << 1),
};

/* Flags readdir gets: FUSE_READDIR_PLUS for a listing with attributes. */
enum fuse_readdir_flags {
	FUSE_READDIR_DEFAULTS = 0,
	FUSE_READDIR_PLUS = (1 << 0),
};

#if FUSE_DARWIN_ENABLE_EXTENSIONS
typedef struct fuse_darwin_attr_record fuse_fs_attr_t;
typedef struct statfs fuse_fs_statfs_t;
#define FUSE_FS_UTIMENS_TIMES 3
#else
typedef struct stat fuse_fs_attr_t;
typedef struct statvfs fuse_fs_statfs_t;
#define FUSE_FS_UTIMENS_TIMES 2
#endif

/* Adds one directory entry; 0 to go on, 1 when the listing is full. */
typedef int (*fuse_fill_dir_fn)(void *buf, const char *name, const fuse_fs_attr_t *attr, off_t off,
				enum fuse_fill_dir_flags flags);

/* Settings of the high-level layer; the options fill it and init may change
 * it. 520 bytes, the rest reserved and zero. */
struct fuse_fs_config {
	int32_t gid_override;
	uint32_t gid;
	int32_t uid_override;
	uint32_t uid;
	int32_t mode_override;
	uint32_t umask;
	double entry_timeout;
	double negative_timeout;
	double attr_timeout;
	int32_t interruptible;
	int32_t interrupt_signal;
	int32_t remember;
	int32_t remove_immediately;
	int32_t keep_inode_numbers;
	int32_t readdir_inode_lookup;
	int32_t direct_io;
	int32_t kernel_cache;
	int32_t auto_cache;
	int32_t ac_attr_timeout_given;
	double ac_attr_timeout;
	int32_t nullpath_ok;
	int32_t help_requested;
	char *modules;
	int32_t debug;
	uint32_t fmask;
	uint32_t dmask;
	int32_t no_rofd_flush;
	int32_t parallel_direct_write;
	uint8_t reserved[388];
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_fs_config) == 520, "fuse_fs_config is 520 bytes");

/* The file system's operations by path; a null slot is not implemented.
 * Every slot returns 0 or a negative errno unless it says otherwise. */
struct fuse_path_operations {
	int (*getattr)(const char *path, fuse_fs_attr_t *attr, struct fuse_open_info *fi);
	/* Darwin only: sets the attributes whose bits are in to_set at once. */
	int (*setattr)(const char *path, struct fuse_darwin_attr_record *attr, uint32_t to_set,
		       struct fuse_open_info *fi);
	int (*readlink)(const char *path, char *buf, size_t size);
	int (*mknod)(const char *path, mode_t mode, dev_t rdev);
	int (*mkdir)(const char *path, mode_t mode);
	int (*unlink)(const char *path);
	int (*rmdir)(const char *path);
	int (*symlink)(const char *target, const char *path);
	int (*rename)(const char *from, const char *to, unsigned int flags);
	int (*link)(const char *from, const char *to);
	int (*chmod)(const char *path, mode_t mode, struct fuse_open_info *fi);
	int (*chown)(const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi);
	int (*truncate)(const char *path, off_t size, struct fuse_open_info *fi);
	int (*open)(const char *path, struct fuse_open_info *fi);
	/* Returns the bytes read. */
	int (*read)(const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi);
	/* Returns the bytes written. */
	int (*write)(const char *path, const char *buf, size_t size, off_t off, struct fuse_open_info *fi);
	int (*statfs)(const char *path, fuse_fs_statfs_t *st);
	int (*flush)(const char *path, struct fuse_open_info *fi);
	int (*release)(const char *path, struct fuse_open_info *fi);
	int (*fsync)(const char *path, int datasync, struct fuse_open_info *fi);
#if FUSE_DARWIN_ENABLE_EXTENSIONS
	int (*setxattr)(const char *path, const char *name, const char *value, size_t size, int flags,
			uint32_t position);
	int (*getxattr)(const char *path, const char *name, char *value, size_t size, uint32_t position);
#else
	int (*setxattr)(const char *path, const char *name, const char *value, size_t size, int flags);
	/* Returns the value's size. */
	int (*getxattr)(const char *path, const char *name, char *value, size_t size);
#endif
	/* Returns the list's size. */
	int (*listxattr)(const char *path, char *list, size_t size);
	int (*removexattr)(const char *path, const char *name);
	int (*opendir)(const char *path, struct fuse_open_info *fi);
	int (*readdir)(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off, struct fuse_open_info *fi,
		       enum fuse_readdir_flags flags);
	int (*releasedir)(const char *path, struct fuse_open_info *fi);
	int (*fsyncdir)(const char *path, int datasync, struct fuse_open_info *fi);
	/* Returns the user data from now on. */
	void *(*init)(struct fuse_conn_caps *conn, struct fuse_fs_config *cfg);
	void (*destroy)(void *user_data);
	int (*access)(const char *path, int mask);
	int (*create)(const char *path, mode_t mode, struct fuse_open_info *fi);
	int (*lock)(const char *path, struct fuse_open_info *fi, int cmd, struct flock *lock);
	int (*utimens)(const char *path, const struct timespec tv[FUSE_FS_UTIMENS_TIMES], struct fuse_open_info *fi);
	int (*bmap)(const char *path, size_t blocksize, uint64_t *idx);
	int (*ioctl)(const char *path, unsigned int cmd, void *arg, struct fuse_open_info *fi, unsigned int flags,
		     void *data);
	int (*poll)(const char *path, struct fuse_open_info *fi, struct fuse_poll_handle *ph, unsigned *reventsp);
	int (*write_buf)(const char *path, struct fuse_data_bufvec *buf, off_t off, struct fuse_open_info *fi);
	/* Hands out a vector the caller releases. */
	int (*read_buf)(const char *path, struct fuse_data_bufvec **bufp, size_t size, off_t off,
			struct fuse_open_info *fi);
	int (*flock)(const char *path, struct fuse_open_info *fi, int op);
	int (*fallocate)(const char *path, int mode, off_t offset, off_t length, struct fuse_open_info *fi);
	ssize_t (*copy_file_range)(const char *path_in, struct fuse_open_info *fi_in, off_t off_in,
				   const char *path_out, struct fuse_open_info *fi_out, off_t off_out, size_t len,
				   int flags);
	off_t (*lseek)(const char *path, off_t off, int whence, struct fuse_open_info *fi);
	/* Darwin only. */
	int (*chflags)(const char *path, struct fuse_open_info *fi, uint32_t flags);
	int (*setvolname)(const char *name);
	int (*monitor)(const char *path, uint32_t value);
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_path_operations) == 368, "46 path operation slots");

/* Who asked: filled before every operation call on the serving thread. */
struct fuse_call_context {
	struct fuse_instance *instance;
	uid_t uid;
	gid_t gid;
	pid_t pid;
	void *user_data;
	uint16_t umask;
	fuse_req_t request;
};

/* Instance */

/* Creates an instance: consumes its options from args, builds the session
 * and the node table. Null on failure. The instance owns everything it
 * makes; fuse_destroy releases it. */
struct fuse_instance *_fuse_new_31(struct fuse_arg_vector *args, const struct fuse_path_operations *op,
				   size_t op_size, const struct fuse_version_record *version, void *user_data);
struct fuse_instance *fuse_new_31(struct fuse_arg_vector *args, const struct fuse_path_operations *op,
				  size_t op_size, void *user_data);
/* As _fuse_new_31, but "-h"/"--help" print the help and give null. */
struct fuse_instance *_fuse_new_30(struct fuse_arg_vector *args, const struct fuse_path_operations *op,
				   size_t op_size, const struct fuse_version_record *version, void *user_data);
struct fuse_instance *fuse_new_30(struct fuse_arg_vector *args, const struct fuse_path_operations *op,
				  size_t op_size, void *user_data);
void fuse_destroy(struct fuse_instance *f);

int fuse_loop(struct fuse_instance *f);
int fuse_loop_mt_312(struct fuse_instance *f, struct fuse_loop_settings *settings);
int fuse_loop_mt_32(struct fuse_instance *f, struct fuse_loop_settings_32 *settings);
int fuse_loop_mt_31(struct fuse_instance *f, int clone_fd);
int fuse_start_cleanup_thread(struct fuse_instance *f);
void fuse_stop_cleanup_thread(struct fuse_instance *f);
void fuse_exit(struct fuse_instance *f);
/* Mounts the instance's session at mountpoint; 0 or -1. */
int fuse_mount(struct fuse_instance *f, const char *mountpoint);
void fuse_unmount(struct fuse_instance *f);

/* Parses the command line, creates, mounts and serves the file system until
 * it is unmounted or a signal ends it, then tears it down. Returns the exit
 * code: 0 served (or printed help or version), 1 bad command line, 2 no
 * mount point, 3 not created, 4 not mounted, 5 not daemonised, 6 no signal
 * handlers, 7 no loop settings, 8 the loop failed. */
int fuse_main_real_versioned(int argc, char *argv[], const struct fuse_path_operations *op, size_t op_size,
			     const struct fuse_version_record *version, void *user_data);
int fuse_main_real_30(int argc, char *argv[], const struct fuse_path_operations *op, size_t op_size,
		      void *user_data);
int fuse_main_real(int argc, char *argv[], const struct fuse_path_operations *op, size_t op_size, void *user_data);
#define fuse_main(argc, argv, op, user_data) fuse_main_real(argc, argv, op, sizeof(*(op)), user_data)
struct fuse_lowlevel_session *fuse_get_session(struct fuse_instance *f);

struct fuse_call_context *fuse_get_context(void);
int fuse_getgroups(int size, gid_t list[]);
int fuse_interrupted(void);
int fuse_notify_poll(struct fuse_poll_handle *ph);
void fuse_lib_help(struct fuse_arg_vector *args);

/* Drops remembered nodes whose time is up; seconds until the next run. */
int fuse_clean_cache(struct fuse_instance *f);
/* Asks the peer to drop what it cached for the node at path. */
int fuse_invalidate_path(struct fuse_instance *f, const char *path);

/* File-system layers: one per file system and per stacked module. */

struct fuse_fs *fuse_fs_new(const struct fuse_path_operations *op, size_t op_size, void *user_data);
int fuse_fs_darwin_extensions_enabled(struct fuse_fs *fs);

int fuse_fs_getattr(struct fuse_fs *fs, const char *path, struct stat *buf, struct fuse_open_info *fi);
int fuse_fs_getattr_darwin(struct fuse_fs *fs, const char *path, struct fuse_darwin_attr_record *buf,
			   struct fuse_open_info *fi) FUSE_DARWIN_SYMBOL(fuse_fs_getattr);
int fuse_fs_setattr_darwin(struct fuse_fs *fs, const char *path, struct fuse_darwin_attr_record *attr,
			   uint32_t to_set, struct fuse_open_info *fi) FUSE_DARWIN_SYMBOL(fuse_fs_setattr);
int fuse_fs_readlink(struct fuse_fs *fs, const char *path, char *buf, size_t len);
int fuse_fs_mknod(struct fuse_fs *fs, const char *path, mode_t mode, dev_t rdev);
int fuse_fs_mkdir(struct fuse_fs *fs, const char *path, mode_t mode);
int fuse_fs_unlink(struct fuse_fs *fs, const char *path);
int fuse_fs_rmdir(struct fuse_fs *fs, const char *path);
int fuse_fs_symlink(struct fuse_fs *fs, const char *target, const char *path);
int fuse_fs_rename(struct fuse_fs *fs, const char *oldpath, const char *newpath, unsigned int flags);
int fuse_fs_link(struct fuse_fs *fs, const char *oldpath, const char *newpath);
int fuse_fs_chmod(struct fuse_fs *fs, const char *path, mode_t mode, struct fuse_open_info *fi);
int fuse_fs_chown(struct fuse_fs *fs, const char *path, uid_t uid, gid_t gid, struct fuse_open_info *fi);
int fuse_fs_truncate(struct fuse_fs *fs, const char *path, off_t size, struct fuse_open_info *fi);
int fuse_fs_open(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi);
int fuse_fs_read(struct fuse_fs *fs, const char *path, char *buf, size_t size, off_t off, struct fuse_open_info *fi);
int fuse_fs_read_buf(struct fuse_fs *fs, const char *path, struct fuse_data_bufvec **bufp, size_t size, off_t off,
		     struct fuse_open_info *fi);
int fuse_fs_write(struct fuse_fs *fs, const char *path, const char *buf, size_t size, off_t off,
		  struct fuse_open_info *fi);
int fuse_fs_write_buf(struct fuse_fs *fs, const char *path, struct fuse_data_bufvec *buf, off_t off,
		      struct fuse_open_info *fi);
int fuse_fs_statfs(struct fuse_fs *fs, const char *path, struct statvfs *buf);
int fuse_fs_statfs_darwin(struct fuse_fs *fs, const char *path, struct statfs *buf)
	FUSE_DARWIN_SYMBOL(fuse_fs_statfs);
int fuse_fs_flush(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi);
int fuse_fs_release(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi);
int fuse_fs_fsync(struct fuse_fs *fs, const char *path, int datasync, struct fuse_open_info *fi);
int fuse_fs_setxattr(struct fuse_fs *fs, const char *path, const char *name, const char *value, size_t size,
		     int flags);
int fuse_fs_setxattr_darwin(struct fuse_fs *fs, const char *path, const char *name, const char *value,
			    size_t size, int flags, uint32_t position) FUSE_DARWIN_SYMBOL(fuse_fs_setxattr);
int fuse_fs_getxattr(struct fuse_fs *fs, const char *path, const char *name, char *value, size_t size);
int fuse_fs_getxattr_darwin(struct fuse_fs *fs, const char *path, const char *name, char *value, size_t size,
			    uint32_t position) FUSE_DARWIN_SYMBOL(fuse_fs_getxattr);
int fuse_fs_listxattr(struct fuse_fs *fs, const char *path, char *list, size_t size);
int fuse_fs_removexattr(struct fuse_fs *fs, const char *path, const char *name);
int fuse_fs_opendir(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi);
int fuse_fs_readdir(struct fuse_fs *fs, const char *path, void *buf, fuse_fill_dir_fn filler, off_t off,
		    struct fuse_open_info *fi, enum fuse_readdir_flags flags);
int fuse_fs_readdir_darwin(struct fuse_fs *fs, const char *path, void *buf, fuse_fill_dir_fn filler, off_t off,
			   struct fuse_open_info *fi, enum fuse_readdir_flags flags)
	FUSE_DARWIN_SYMBOL(fuse_fs_readdir);
int fuse_fs_releasedir(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi);
int fuse_fs_fsyncdir(struct fuse_fs *fs, const char *path, int datasync, struct fuse_open_info *fi);
void *fuse_fs_init(struct fuse_fs *fs, struct fuse_conn_caps *conn, struct fuse_fs_config *cfg);
void fuse_fs_destroy(struct fuse_fs *fs);
int fuse_fs_access(struct fuse_fs *fs, const char *path, int mask);
int fuse_fs_create(struct fuse_fs *fs, const char *path, mode_t mode, struct fuse_open_info *fi);
int fuse_fs_lock(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi, int cmd, struct flock *lock);
int fuse_fs_utimens(struct fuse_fs *fs, const char *path, const struct timespec tv[2], struct fuse_open_info *fi);
int fuse_fs_utimens_darwin(struct fuse_fs *fs, const char *path, const struct timespec tv[3],
			   struct fuse_open_info *fi) FUSE_DARWIN_SYMBOL(fuse_fs_utimens);
int fuse_fs_bmap(struct fuse_fs *fs, const char *path, size_t blocksize, uint64_t *idx);
int fuse_fs_ioctl(struct fuse_fs *fs, const char *path, unsigned int cmd, void *arg, struct fuse_open_info *fi,
		  unsigned int flags, void *data);
int fuse_fs_poll(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi, struct fuse_poll_handle *ph,
		 unsigned *reventsp);
int fuse_fs_flock(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi, int op);
int fuse_fs_fallocate(struct fuse_fs *fs, const char *path, int mode, off_t offset, off_t length,
		      struct fuse_open_info *fi);
ssize_t fuse_fs_copy_file_range(struct fuse_fs *fs, const char *path_in, struct fuse_open_info *fi_in,
				off_t off_in, const char *path_out, struct fuse_open_info *fi_out, off_t off_out,
				size_t len, int flags);
off_t fuse_fs_lseek(struct fuse_fs *fs, const char *path, off_t off, int whence, struct fuse_open_info *fi);
int fuse_fs_chflags_darwin(struct fuse_fs *fs, const char *path, struct fuse_open_info *fi, uint32_t flags)
	FUSE_DARWIN_SYMBOL(fuse_fs_chflags);
int fuse_fs_setvolname_darwin(struct fuse_fs *fs, const char *name) FUSE_DARWIN_SYMBOL(fuse_fs_setvolname);
int fuse_fs_monitor_darwin(struct fuse_fs *fs, const char *path, uint32_t value)
	FUSE_DARWIN_SYMBOL(fuse_fs_monitor);

/* Stacked modules */

/* Wraps the one layer of next[] (ended by null) in a module's layer, taking
 * the module's options from args; null on failure. */
typedef struct fuse_fs *(*fuse_module_factory_t)(struct fuse_arg_vector *args, struct fuse_fs *next[]);

/* The built-in modules' factories, as a module library exports its own. */
extern fuse_module_factory_t fuse_module_subdir_factory;

struct fuse_module_entry;
struct fuse_module_entry *fuse_get_module(const char *name);
void fuse_put_module(struct fuse_module_entry *m);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
