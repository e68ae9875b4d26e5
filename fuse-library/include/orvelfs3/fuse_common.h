/* Types shared by the low-level and the high-level interface: the version
 * record, the connection record with its capability bits, open-file info and
 * the argument vector. */
#ifndef ORVELFS3_FUSE_COMMON_H
#define ORVELFS3_FUSE_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "orvelfs3/fuse_buf.h"
#include "orvelfs3/fuse_defs.h"
#include "orvelfs3/fuse_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* The caller's version; bit 0 of darwin_flags switches on the Darwin
 * extensions. */
struct fuse_version_record {
	uint32_t major;
	uint32_t minor;
	uint32_t hotfix;
	uint32_t darwin_flags;
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_version_record) == 16, "fuse_version_record is 16 bytes");

#define FUSE_DARWIN_FLAG_EXTENSIONS (1u << 0)

/* Library capability bits of capable_ext and want_ext. */
#define CAP_ASYNC_READ (1ULL << 0)
#define CAP_POSIX_LOCKS (1ULL << 1)
#define CAP_ATOMIC_O_TRUNC (1ULL << 3)
#define CAP_SPLICE_WRITE (1ULL << 7)
#define CAP_SPLICE_MOVE (1ULL << 8)
#define CAP_SPLICE_READ (1ULL << 9)
#define CAP_FLOCK_LOCKS (1ULL << 10)
#define CAP_IOCTL_DIR (1ULL << 11)
#define CAP_AUTO_INVAL_DATA (1ULL << 12)
#define CAP_READDIRPLUS (1ULL << 13)
#define CAP_READDIRPLUS_AUTO (1ULL << 14)
#define CAP_ASYNC_DIO (1ULL << 15)
#define CAP_WRITEBACK_CACHE (1ULL << 16)
#define CAP_NO_OPEN_SUPPORT (1ULL << 17)
#define CAP_NO_OPENDIR_SUPPORT (1ULL << 24)
#define CAP_EXPIRE_ONLY (1ULL << 26)
#define CAP_SETXATTR_EXT (1ULL << 27)
#define CAP_PASSTHROUGH (1ULL << 29)

/* Darwin capability bits of darwin_capable and darwin_want. */
#define DARWIN_CAP_CASE_INSENSITIVE (1ULL << 1)
#define DARWIN_CAP_EXTENDED_ACCESS (1ULL << 2)
#define DARWIN_CAP_ALLOCATE (1ULL << 4)
#define DARWIN_CAP_VOLUME_RENAME (1ULL << 5)

/* The negotiated connection, filled by INIT and handed to init(). */
struct fuse_conn_caps {
	uint32_t proto_major;
	uint32_t proto_minor;
	uint32_t max_write;
	uint32_t max_read;
	uint32_t max_readahead;
	uint32_t capable; /* low half of capable_ext */
	uint32_t want;    /* legacy form of want_ext */
	uint32_t max_background;
	uint32_t congestion_threshold;
	uint32_t time_gran;
	uint32_t max_stack_depth;
	uint32_t no_interrupt : 1;
	uint32_t flags_reserved : 31;
	uint64_t capable_ext;
	uint64_t want_ext;
	uint64_t darwin_capable;
	uint64_t darwin_want;
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_conn_caps) == 80, "fuse_conn_caps is 80 bytes");

/* Open-file information; zeroed by the library before it fills it. */
struct fuse_open_info {
	int32_t flags;
	uint32_t writepage : 1;
	uint32_t direct_io : 1;
	uint32_t keep_cache : 1;
	uint32_t flush : 1;
	uint32_t nonseekable : 1;
	uint32_t flock_release : 1;
	uint32_t cache_readdir : 1;
	uint32_t noflush : 1;
	uint32_t parallel_direct_writes : 1;
	uint32_t padding : 23;
	uint64_t fh;
	uint64_t lock_owner;
	uint32_t poll_events;
	int32_t backing_id;
	uint64_t reserved[4];
};
FUSE_STATIC_ASSERT(sizeof(struct fuse_open_info) == 64, "fuse_open_info is 64 bytes");
FUSE_STATIC_ASSERT(offsetof(struct fuse_open_info, fh) == 8, "fh at 8");
FUSE_STATIC_ASSERT(offsetof(struct fuse_open_info, lock_owner) == 16, "lock_owner at 16");
FUSE_STATIC_ASSERT(offsetof(struct fuse_open_info, poll_events) == 24, "poll_events at 24");
FUSE_STATIC_ASSERT(offsetof(struct fuse_open_info, backing_id) == 28, "backing_id at 28");

/* Argument vector; allocated says the strings belong to it. */
struct fuse_arg_vector {
	int32_t argc;
	char **argv;
	int32_t allocated;
};

/* ORs flag into the wants when the peer offers any of its bits. */
bool fuse_set_feature_flag(struct fuse_conn_caps *conn, uint64_t flag);
void fuse_unset_feature_flag(struct fuse_conn_caps *conn, uint64_t flag);
bool fuse_get_feature_flag(struct fuse_conn_caps *conn, uint64_t flag);
bool fuse_darwin_set_feature_flag(struct fuse_conn_caps *conn, uint64_t flag);
void fuse_darwin_unset_feature_flag(struct fuse_conn_caps *conn, uint64_t flag);
bool fuse_darwin_get_feature_flag(struct fuse_conn_caps *conn, uint64_t flag);
int fuse_convert_to_conn_want_ext(struct fuse_conn_caps *conn);

/* Connection options ("max_write=N", "no_splice_read", ...) parsed from
 * args for a low-level file system to apply in its init. */
struct fuse_conn_info_settings;
/* A new record (free() it), or null; unknown options stay in args. */
struct fuse_conn_info_settings *fuse_parse_conn_info_opts(struct fuse_arg_vector *args);
void fuse_apply_conn_info_opts(struct fuse_conn_info_settings *opts, struct fuse_conn_caps *conn);

/* Detaches from the terminal unless foreground: the parent exits once the
 * child is detached (status 0) or died first (the child's failure). Call it
 * before any thread of the library is started. 0 or -1. */
int fuse_daemonize(int foreground);

/* 317 and "3.17.4". */
int fuse_version(void);
const char *fuse_pkgversion(void);

/* Base-10 number of a whole text: 0, -EINVAL or the conversion's -errno. */
int liborvelfs_strtol(const char *text, int64_t *value);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
