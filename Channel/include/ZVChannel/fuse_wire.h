/*
 * FUSE wire records as orvelfs speaks them on a volume's stream socket.
 *
 * Shared by the file-system module (which writes requests and reads replies)
 * and liborvelfs3 (which reads requests and writes replies). Every integer is
 * in host byte order, every record is laid out without implicit padding, and
 * the macOS forms are kept (104-byte fuse_attr, 128-byte fuse_setattr_in,
 * 16-byte rename, getxattr and setxattr records). Sizes and offsets are
 * checked below at compile time in C and in C++.
 */
#ifndef ZVCHANNEL_FUSE_WIRE_H
#define ZVCHANNEL_FUSE_WIRE_H

#include <stddef.h>
#include <stdint.h>

/* ---- Versions and INIT constants -------------------------------------- */

#define FUSE_KERNEL_VERSION 7u
/* The module requests 7.19 and refuses an answer older than that. */
#define FUSE_MODULE_MINOR_VERSION 19u
/* What the library answers, whatever minor the peer asked for. */
#define FUSE_LIBRARY_MINOR_VERSION 40u
/* 16 MiB (0x01000000 is 16,777,216), counted in bytes like the max_readahead fields of the INIT
   records. */
#define FUSE_MODULE_MAX_READAHEAD 0x01000000u

/* INIT flag bits (fuse_init_in.flags / fuse_init_out.flags). */
#define FUSE_INIT_ATOMIC_O_TRUNC (1u << 3)
/* Lets a single WRITE carry more than 4 KiB of data. */
#define FUSE_INIT_BIG_WRITES (1u << 5)
/* Says that max_pages in the INIT reply is meaningful. That field exists in the 64-byte
   fuse_init_out_ext and not in the 24-byte fuse_init_out, so the flag is of use with the long
   form. */
#define FUSE_INIT_MAX_PAGES (1u << 22)
/* Bits 23, 29 and 30 are used here in their macOS sense. Linux gives the same bits other meanings,
   so a flags word cannot be interpreted without knowing which kind of peer sent it. */
#define INIT_EXTENDED_ACCESS (1u << 23)
#define INIT_CASE_INSENSITIVE (1u << 29)
/* The same bit as FUSE_INIT_EXT below, so the body length has to be looked at before the bit is.
   In a 16-byte fuse_init_in it means volume rename; a request needs at least 20 bytes to hold
   flags2 (offset 16 plus 4). */
#define INIT_VOLUME_RENAME (1u << 30)
/* In a body long enough to hold flags2, bit 30 announces that word instead. */
#define FUSE_INIT_EXT (1u << 30)

/* What the module offers in its INIT request: 0x67800000. */
#define FUSE_MODULE_INIT_FLAGS                                                                     \
  (INIT_EXTENDED_ACCESS | (1u << 24) | (1u << 25) | (1u << 26) | INIT_CASE_INSENSITIVE |          \
   INIT_VOLUME_RENAME)

/* Reply sizes of older protocol minors. */
#define FUSE_COMPAT_INIT_IN_SIZE 8u      /* minor below 6: major and minor only */
/* Covers major and minor of fuse_init_out, which lie at offsets 0 and 4; the reply stops before
   max_readahead. */
#define FUSE_COMPAT_INIT_OUT_SIZE 8u     /* to a peer of minor below 5 */
/* Equal to sizeof(struct fuse_init_out), so the short record goes out whole. */
#define FUSE_COMPAT_22_INIT_OUT_SIZE 24u /* to a peer of minor 5 to 22 */
/* fuse_entry_out cut off before attr.blksize: 40 bytes ahead of attr plus the first 96 bytes of
   fuse_attr. This works because blksize and padding are the last two fields; a field added before
   them would break the prefix. */
#define FUSE_COMPAT_ENTRY_OUT_SIZE 136u  /* to a peer of minor below 9 */
/* The same cut for fuse_attr_out: 16 bytes ahead of attr plus 96 bytes of it. */
#define FUSE_COMPAT_ATTR_OUT_SIZE 112u   /* to a peer of minor below 9 */
/* Ends after namelen; frsize, at offset 48, is the first field left out. */
#define FUSE_COMPAT_STATFS_SIZE 48u      /* to a peer of minor below 4 */
/* Ends after write_flags, so lock_owner and flags are absent and the data begins at byte 24
   instead of 40. */
#define FUSE_COMPAT_WRITE_IN_SIZE 24u    /* from a peer of minor below 9 */
/* Ends after rdev; the name begins where umask would be. */
#define FUSE_COMPAT_MKNOD_IN_SIZE 8u     /* from a peer of minor below 12 */
/* The two names begin at byte 8 in this form, and at byte 16 after a full fuse_rename_in. */
#define FUSE_COMPAT_RENAME_IN_SIZE 8u    /* newdir only */
/* Ends before position, so the attribute name begins at byte 8 instead of 16. */
#define FUSE_COMPAT_SETXATTR_IN_SIZE 8u  /* size and flags only */

/* Node identifier of the volume's root directory, known to both sides without a LOOKUP. */
#define FUSE_ROOT_ID 1u

/* ---- Operation and notification codes --------------------------------- */

enum fuse_opcode {
  /* The values travel in fuse_in_header.opcode and are fixed by the protocol. The gaps (7, 19, 48
     to 50, 52 to 59) must stay: closing one would renumber every operation after it. A successful
     LOOKUP also adds one to the node's lookup count, which FORGET later takes back. */
  FUSE_LOOKUP = 1,
  /* Gets no reply, so nothing may wait for one. */
  FUSE_FORGET = 2,
  FUSE_GETATTR = 3,
  FUSE_SETATTR = 4,
  FUSE_READLINK = 5,
  FUSE_SYMLINK = 6,
  FUSE_MKNOD = 8,
  FUSE_MKDIR = 9,
  FUSE_UNLINK = 10,
  FUSE_RMDIR = 11,
  FUSE_RENAME = 12,
  FUSE_LINK = 13,
  FUSE_OPEN = 14,
  FUSE_READ = 15,
  FUSE_WRITE = 16,
  FUSE_STATFS = 17,
  FUSE_RELEASE = 18,
  FUSE_FSYNC = 20,
  FUSE_SETXATTR = 21,
  FUSE_GETXATTR = 22,
  FUSE_LISTXATTR = 23,
  FUSE_REMOVEXATTR = 24,
  FUSE_FLUSH = 25,
  FUSE_INIT = 26,
  FUSE_OPENDIR = 27,
  FUSE_READDIR = 28,
  FUSE_RELEASEDIR = 29,
  FUSE_FSYNCDIR = 30,
  FUSE_GETLK = 31,
  FUSE_SETLK = 32,
  /* Takes the same fuse_lk_in as FUSE_SETLK but waits until the lock can be had, so its reply may
     be long in coming. */
  FUSE_SETLKW = 33,
  FUSE_ACCESS = 34,
  FUSE_CREATE = 35,
  /* Concerns an earlier request, named by the unique in the body; the interrupt's own header has a
     different unique. */
  FUSE_INTERRUPT = 36,
  FUSE_BMAP = 37,
  FUSE_DESTROY = 38,
  FUSE_IOCTL = 39,
  FUSE_POLL = 40,
  /* Travels as a request although it answers something: it carries the data that a
     FUSE_NOTIFY_RETRIEVE asked for. */
  FUSE_NOTIFY_REPLY = 41,
  /* Like FUSE_FORGET, gets no reply. */
  FUSE_BATCH_FORGET = 42,
  FUSE_FALLOCATE = 43,
  /* Returns fuse_direntplus records, so each name comes with the attributes a separate LOOKUP
     would have fetched. */
  FUSE_READDIRPLUS = 44,
  FUSE_RENAME2 = 45,
  FUSE_LSEEK = 46,
  FUSE_COPY_FILE_RANGE = 47,
  FUSE_TMPFILE = 51,
  FUSE_MONITOR = 60,
  FUSE_SETVOLNAME = 61,
  /* Opens the character-device session in place of FUSE_INIT. It lies far above the file-system
     operations so that the two ranges do not meet. */
  CUSE_INIT = 4096
};

/* Codes of messages that answer no request. Such a message has unique 0 in its fuse_out_header and
   one of these codes in error. The codes are positive while a reply has zero or a negative errno
   there, but it is unique that tells the two kinds apart. */
enum fuse_notify_code {
  /* Wakes a waiting poll; the body repeats the kh that came in fuse_poll_in. */
  FUSE_NOTIFY_POLL = 1,
  FUSE_NOTIFY_INVAL_INODE = 2,
  FUSE_NOTIFY_INVAL_ENTRY = 3,
  FUSE_NOTIFY_STORE = 4,
  /* Expects an answer, which comes back as a FUSE_NOTIFY_REPLY request. */
  FUSE_NOTIFY_RETRIEVE = 5,
  FUSE_NOTIFY_DELETE = 6
};

/* ---- Field flags ------------------------------------------------------- */

/* fuse_setattr_in.valid */
#define FATTR_MODE (1u << 0)
/* Each bit says that the matching field of fuse_setattr_in is to be applied. A field whose bit is
   clear holds no request, even if it is nonzero, so test the bit and not the value. */
#define FATTR_UID (1u << 1)
#define FATTR_GID (1u << 2)
#define FATTR_SIZE (1u << 3)
#define FATTR_ATIME (1u << 4)
#define FATTR_MTIME (1u << 5)
/* Marks fh as usable, so the change can be made through an open file; it does not change an
   attribute itself. */
#define FATTR_FH (1u << 6)
/* Asks for the receiver's current time instead of the value in atime; the next bit does the same
   for mtime. */
#define FATTR_ATIME_NOW (1u << 7)
#define FATTR_MTIME_NOW (1u << 8)
#define FATTR_LOCKOWNER (1u << 9)
#define FATTR_CTIME (1u << 10)
#define FATTR_KILL_SUIDGID (1u << 11)
/* Bits 28 to 31 select the macOS attributes, whose fields sit at the end of fuse_setattr_in from
   offset 88 on. */
#define FATTR_CRTIME (1u << 28)
#define FATTR_CHGTIME (1u << 29)
#define FATTR_BKUPTIME (1u << 30)
/* The unsigned literal matters here: shifting a signed 1 by 31 does not fit in an int. */
#define FATTR_FLAGS (1u << 31)

/* Without this bit, fh in fuse_getattr_in is not meaningful and the node from the header is asked
   about. */
#define FUSE_GETATTR_FH (1u << 0)      /* fuse_getattr_in.getattr_flags */
#define FUSE_WRITE_CACHE (1u << 0)     /* fuse_write_in.write_flags */
#define FUSE_RELEASE_FLUSH (1u << 0)   /* fuse_release_in.release_flags */
#define FUSE_RELEASE_FLOCK_UNLOCK (1u << 1)
/* Asks for the file's data to be made durable, without metadata that is not needed to read it
   back. */
#define FUSE_FSYNC_FDATASYNC (1u << 0) /* fuse_fsync_in.fsync_flags */
/* Marks a whole-file flock() lock; when clear, the request is about a POSIX byte-range lock. */
#define FUSE_LK_FLOCK (1u << 0)        /* fuse_lk_in.lk_flags */
#define FUSE_IOCTL_DIR (1u << 4)       /* fuse_ioctl_in.flags */
/* Says that the reply is not a result yet: in_iovs and then out_iovs fuse_ioctl_iovec records
   follow it, naming the memory to be transferred before the ioctl is sent again. */
#define FUSE_IOCTL_RETRY (1u << 2)     /* fuse_ioctl_out.flags */
/* Set in fuse_poll_in.flags when the sender wants a FUSE_NOTIFY_POLL once the file becomes ready. */
#define FUSE_POLL_SCHEDULE_NOTIFY (1u << 0)
#define FUSE_EXPIRE_ONLY (1u << 0)     /* fuse_notify_inval_entry_out.flags */

/* fuse_open_out.open_flags */
#define FOPEN_DIRECT_IO (1u << 0)
/* Keeps data cached from earlier opens; without it, opening the file drops that data. */
#define FOPEN_KEEP_CACHE (1u << 1)
#define FOPEN_NONSEEKABLE (1u << 2)
#define FOPEN_CACHE_DIR (1u << 3)
/* Bit 4 has no name in this list, so the values jump from 1u << 3 to 1u << 5. */
#define FOPEN_NOFLUSH (1u << 5)
#define FOPEN_PARALLEL_DIRECT_WRITES (1u << 6)
#define FOPEN_PASSTHROUGH (1u << 7)

/* fuse_access_in.mask: bits 9 to 21 are the macOS extended access bits. */
#define FUSE_ACCESS_EXTENDED_MASK 0x003FFE00u

/* ---- Headers ----------------------------------------------------------- */

struct fuse_in_header {
  /* Length of the whole message, this 40-byte header included, so the body has len - 40 bytes. A
     FORGET, with its 8-byte body, has len 48. */
  uint32_t len;
  uint32_t opcode;
  /* Identifies the request; its reply repeats the value, which is how the two are matched. 0 is
     left to notifications. */
  uint64_t unique;
  /* The node the operation applies to. For operations that take a name, it is the directory in
     which the name is looked up. */
  uint64_t nodeid;
  uint32_t uid;
  uint32_t gid;
  uint32_t pid;
  uint32_t padding;
};

/* Starts each reply and notification. len includes these 16 bytes: a fuse_write_out reply has len
   24, and a reply with len 16 has no body. error is 0 or a negative errno in a reply, and the
   notification code when unique is 0. */
struct fuse_out_header {
  uint32_t len;
  int32_t error;
  uint64_t unique;
};

/* ---- Attributes -------------------------------------------------------- */

struct fuse_attr {
  uint64_t ino;
  uint64_t size;
  uint64_t blocks;
  /* Seconds are signed, so times before 1970 can be expressed; the nanosecond parts are kept in a
     separate group further down. */
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  /* Not part of the 88-byte Linux record. Its 8 bytes here, with crtimensec and flags at 4 each,
     make up the 104 bytes and move every field after ctime to another offset. */
  int64_t crtime;
  int32_t atimensec;
  int32_t mtimensec;
  int32_t ctimensec;
  int32_t crtimensec;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint32_t rdev;
  uint32_t flags;
  /* First field that the two FUSE_COMPAT sizes for attributes leave out; it has to stay at offset
     96 for those replies to remain plain prefixes. */
  uint32_t blksize;
  uint32_t padding;
};

/* Volume totals. bfree counts every free block, while bavail counts those an unprivileged user may
   take, so the two can differ. The block counts are in units of frsize, not of bsize. */
struct fuse_kstatfs {
  uint64_t blocks;
  uint64_t bfree;
  uint64_t bavail;
  uint64_t files;
  uint64_t ffree;
  uint32_t bsize;
  uint32_t namelen;
  uint32_t frsize;
  uint32_t padding;
  /* Fills the record from offset 56 to its full 80 bytes. */
  uint32_t spare[6];
};

/* One byte-range lock, embedded in both fuse_lk_in and fuse_lk_out. end is the last byte covered,
   not the one after it: a lock on the first 100 bytes has start 0 and end 99. */
struct fuse_file_lock {
  uint64_t start;
  uint64_t end;
  uint32_t type;
  uint32_t pid;
};

/* ---- Request bodies ---------------------------------------------------- */

struct fuse_forget_in {
  /* Number of lookups to give back, which may be more than one. The node may be dropped when its
     count reaches zero, not merely because a FORGET came. */
  uint64_t nlookup;
};

struct fuse_forget_one {
  uint64_t nodeid;
  uint64_t nlookup;
};

/* Followed by count fuse_forget_one records. Three of them make a body of 8 + 3 * 16 = 56 bytes,
   so count has to be checked against the message length before the records are read. */
struct fuse_batch_forget_in {
  uint32_t count;
  uint32_t dummy;
};

struct fuse_getattr_in {
  uint32_t getattr_flags;
  uint32_t dummy;
  uint64_t fh;
};

/* The first 88 bytes have the offsets of the Linux record. The macOS fields take the last 40:
   three 8-byte times, their three nanosecond parts and flags. */
struct fuse_setattr_in {
  uint32_t valid;
  uint32_t padding;
  uint64_t fh;
  uint64_t size;
  uint64_t lock_owner;
  int64_t atime;
  int64_t mtime;
  /* Unsigned, unlike atime and mtime beside it, so a change time before 1970 arrives as a very
     large number until it is converted to int64_t. */
  uint64_t unused2; /* change time seconds when valid has FATTR_CTIME */
  int32_t atimensec;
  int32_t mtimensec;
  uint32_t unused3; /* change time nanoseconds when valid has FATTR_CTIME */
  uint32_t mode;
  uint32_t unused4;
  uint32_t uid;
  uint32_t gid;
  uint32_t unused5;
  int64_t bkuptime;
  int64_t chgtime;
  int64_t crtime;
  int32_t bkuptimensec;
  int32_t chgtimensec;
  int32_t crtimensec;
  uint32_t flags;
};

/* The new entry's name follows the record, ended by a NUL byte. mode carries the file type as well
   as the permissions; rdev matters for device nodes. */
struct fuse_mknod_in {
  uint32_t mode;
  uint32_t rdev;
  uint32_t umask;
  uint32_t padding;
};

struct fuse_mkdir_in {
  uint32_t mode;
  uint32_t umask;
};

/* Followed by the old name and the new name, each ended by a NUL byte. The header's nodeid is the
   old directory and newdir the new one. The layout equals fuse_rename2_in, while the Linux RENAME
   body has just the 8 bytes of newdir. */
struct fuse_rename_in {
  uint64_t newdir;
  uint32_t flags;
  uint32_t padding;
};

struct fuse_rename2_in {
  uint64_t newdir;
  uint32_t flags;
  uint32_t padding;
};

/* oldnodeid is the existing file; the header's nodeid is the directory that gets the new link, and
   the link's name follows the record. */
struct fuse_link_in {
  uint64_t oldnodeid;
};

struct fuse_open_in {
  uint32_t flags;
  uint32_t unused;
};

/* Creates and opens in one step. The name follows the record, and a successful reply holds a
   fuse_entry_out and then a fuse_open_out, 144 + 16 = 160 bytes. */
struct fuse_create_in {
  uint32_t flags;
  uint32_t mode;
  uint32_t umask;
  uint32_t padding;
};

/* Sent once, when the last reference to an open file is gone; fh must not be used afterwards. */
struct fuse_release_in {
  uint64_t fh;
  uint32_t flags;
  uint32_t release_flags;
  uint64_t lock_owner;
};

/* Sent when a descriptor is closed. Duplicated descriptors can make several of these for one open,
   so fh stays valid until FUSE_RELEASE. */
struct fuse_flush_in {
  uint64_t fh;
  uint32_t unused;
  uint32_t padding;
  uint64_t lock_owner;
};

/* The reply body is the file data itself with no record around it; fewer than size bytes means the
   end of the file was reached. */
struct fuse_read_in {
  uint64_t fh;
  uint64_t offset;
  uint32_t size;
  uint32_t read_flags;
  uint64_t lock_owner;
  uint32_t flags;
  uint32_t padding;
};

/* Followed by size bytes of data. A 4096-byte write is a message of 40 + 40 + 4096 = 4176 bytes,
   and size has to agree with what header.len leaves. */
struct fuse_write_in {
  uint64_t fh;
  uint64_t offset;
  uint32_t size;
  uint32_t write_flags;
  uint64_t lock_owner;
  uint32_t flags;
  uint32_t padding;
};

struct fuse_fsync_in {
  uint64_t fh;
  uint32_t fsync_flags;
  uint32_t padding;
};

/* Followed by the attribute name, a NUL byte and then size bytes of value. The value may contain
   NUL bytes itself, so its length comes from size. position is an offset into the value, used on
   macOS for resource forks. */
struct fuse_setxattr_in {
  uint32_t size;
  uint32_t flags;
  uint32_t position;
  uint32_t padding;
};

/* A size of 0 asks how long the value is and is answered with a fuse_getxattr_out. Any other size
   is the room the caller has, and the answer is the raw bytes. LISTXATTR uses the same record and
   the same rule. */
struct fuse_getxattr_in {
  uint32_t size;
  uint32_t padding;
  uint32_t position;
  uint32_t padding2;
};

struct fuse_access_in {
  /* The low three bits are the usual read (4), write (2) and execute (1) checks;
     FUSE_ACCESS_EXTENDED_MASK picks out the macOS bits above them. */
  uint32_t mask;
  uint32_t padding;
};

/* The 16-byte form the module sends (minor 6 and later). */
struct fuse_init_in {
  uint32_t major;
  uint32_t minor;
  uint32_t max_readahead;
  uint32_t flags;
};

/* The long form of later peers: flags2 is present when flags has FUSE_INIT_EXT. */
struct fuse_init_in_ext {
  uint32_t major;
  uint32_t minor;
  uint32_t max_readahead;
  uint32_t flags;
  /* Upper half of a 64-bit flag set: bit 0 here is flag 32. Widen it to 64 bits before shifting it
     left by 32. */
  uint32_t flags2;
  uint32_t unused[11];
};

/* owner tells whose lock it is, and lk.pid just reports a process: two requests with the same pid
   can still belong to different owners. */
struct fuse_lk_in {
  uint64_t fh;
  uint64_t owner;
  struct fuse_file_lock lk;
  uint32_t lk_flags;
  uint32_t padding;
};

struct fuse_interrupt_in {
  uint64_t unique;
};

struct fuse_bmap_in {
  uint64_t block;
  uint32_t blocksize;
  uint32_t padding;
};

/* Followed by in_size bytes of input; out_size is the room for output. arg is the caller's raw
   argument, and when it is a pointer it belongs to the calling process and cannot be followed
   here. */
struct fuse_ioctl_in {
  uint64_t fh;
  uint32_t flags;
  uint32_t cmd;
  uint64_t arg;
  uint32_t in_size;
  uint32_t out_size;
};

/* kh identifies the waiting poll and is what a later wakeup must repeat; fh is the open file. */
struct fuse_poll_in {
  uint64_t fh;
  uint64_t kh;
  uint32_t flags;
  uint32_t events;
};

struct fuse_fallocate_in {
  uint64_t fh;
  uint64_t offset;
  uint64_t length;
  uint32_t mode;
  uint32_t padding;
};

/* offset is unsigned on the wire although a seek offset can be negative; whence takes the lseek()
   values, such as SEEK_DATA and SEEK_HOLE. */
struct fuse_lseek_in {
  uint64_t fh;
  uint64_t offset;
  uint32_t whence;
  uint32_t padding;
};

/* The source file is the header's nodeid, so only the destination needs a node field of its own. */
struct fuse_copy_file_range_in {
  uint64_t fh_in;
  uint64_t off_in;
  uint64_t nodeid_out;
  uint64_t fh_out;
  uint64_t off_out;
  uint64_t len;
  uint64_t flags;
};

/* At 4 bytes, the one record in this header whose size is not a multiple of 8; with its header the
   message is 44 bytes and gets no padding. */
struct fuse_monitor_in {
  uint32_t value;
};

/* Body of NOTIFY_REPLY, the answer to a retrieve notification; data follows. */
struct fuse_notify_retrieve_in {
  /* The dummies keep offset at 8 and size at 16, as in fuse_write_in, which is also 40 bytes long. */
  uint64_t dummy1;
  uint64_t offset;
  uint32_t size;
  uint32_t dummy2;
  uint64_t dummy3;
  uint64_t dummy4;
};

struct cuse_init_in {
  uint32_t major;
  uint32_t minor;
  uint32_t unused;
  uint32_t flags;
};

/* ---- Reply bodies ------------------------------------------------------ */

struct fuse_entry_out {
  /* 0 in a successful LOOKUP reply means that the name does not exist and that this answer may be
     cached for entry_valid. */
  uint64_t nodeid;
  uint64_t generation;
  /* Seconds for which the name may be cached; attr_valid does the same for the attributes, and the
     _nsec fields add the fractions. Zero in both parts means no caching. */
  uint64_t entry_valid;
  uint64_t attr_valid;
  uint32_t entry_valid_nsec;
  uint32_t attr_valid_nsec;
  struct fuse_attr attr;
};

/* Has no node identifier, as the reply is about the node already named in the request. */
struct fuse_attr_out {
  uint64_t attr_valid;
  uint32_t attr_valid_nsec;
  uint32_t dummy;
  struct fuse_attr attr;
};

/* fh is chosen by the side that answers and comes back unchanged in later requests on this open
   file. */
struct fuse_open_out {
  uint64_t fh;
  uint32_t open_flags;
  uint32_t padding; /* the backing id when open_flags has FOPEN_PASSTHROUGH */
};

/* Bytes actually written, which may be fewer than the request's size. */
struct fuse_write_out {
  uint32_t size;
  uint32_t padding;
};

struct fuse_getxattr_out {
  uint32_t size;
  uint32_t padding;
};

struct fuse_statfs_out {
  struct fuse_kstatfs st;
};

/* The 7.19 form; FUSE_COMPAT_INIT_OUT_SIZE bytes of it go to peers below 5. */
struct fuse_init_out {
  uint32_t major;
  uint32_t minor;
  uint32_t max_readahead;
  uint32_t flags;
  /* This and the next field are 16 bits wide and share the word at offset 16, so neither can
     exceed 65535. */
  uint16_t max_background;
  uint16_t congestion_threshold;
  uint32_t max_write;
};

/* The long form, sent to peers of minor 23 and later. */
struct fuse_init_out_ext {
  uint32_t major;
  uint32_t minor;
  uint32_t max_readahead;
  uint32_t flags;
  uint16_t max_background;
  uint16_t congestion_threshold;
  uint32_t max_write;
  /* Granularity of file times in nanoseconds: 1 for full precision, 1000000000 for whole seconds. */
  uint32_t time_gran;
  uint16_t max_pages;
  uint16_t unused;
  /* Lies at offset 32 in the reply but at offset 16 in fuse_init_in_ext, so one side's offset must
     not be used for the other. The reply has to be at least 36 bytes long to hold it. */
  uint32_t flags2;
  uint32_t max_stack_depth;
  uint32_t reserved[6];
};

struct fuse_lk_out {
  struct fuse_file_lock lk;
};

struct fuse_bmap_out {
  uint64_t block;
};

struct fuse_ioctl_out {
  int32_t result;
  uint32_t flags;
  uint32_t in_iovs;
  uint32_t out_iovs;
};

/* Both fields are 64 bits wide whatever the pointer size of either side, so the record cannot be
   replaced by the system's struct iovec. */
struct fuse_ioctl_iovec {
  uint64_t base;
  uint64_t len;
};

struct fuse_poll_out {
  uint32_t revents;
  uint32_t padding;
};

struct fuse_lseek_out {
  uint64_t offset;
};

/* The INIT reply for a character device: eight 32-bit fields plus 40 spare bytes give 72. */
struct cuse_init_out {
  uint32_t major;
  uint32_t minor;
  uint32_t unused;
  uint32_t flags;
  uint32_t max_read;
  uint32_t max_write;
  uint32_t dev_major;
  uint32_t dev_minor;
  uint32_t spare[10];
};

/* A directory entry; the name follows, zero-padded to a multiple of 8. */
struct fuse_dirent {
  uint64_t ino;
  /* Where to go on after this entry, not where this entry is: it comes back as the offset of the
     next READDIR. */
  uint64_t off;
  /* Length of the name without its padding; the name need not end in a NUL byte, so this is what
     bounds it. */
  uint32_t namelen;
  uint32_t type;
};

/* entry_out comes first, so the name starts at byte 168 and not at 24. An entry whose nodeid is 0
   supplies the name without attributes. */
struct fuse_direntplus {
  struct fuse_entry_out entry_out;
  struct fuse_dirent dirent;
};

#define FUSE_NAME_OFFSET sizeof(struct fuse_dirent)
/* Rounds up to a multiple of 8: 29 becomes 36 after adding 7, and clearing the low three bits
   gives 32. A value that is already a multiple stays as it is. The mask works because
   sizeof(uint64_t) is a power of two. */
#define FUSE_DIRENT_ALIGN(x) (((x) + sizeof(uint64_t) - 1) & ~(sizeof(uint64_t) - 1))
/* Distance from one entry to the next in a directory buffer, padding included; stepping by the
   unpadded length would land inside the padding. */
#define FUSE_DIRENT_SIZE(namelen) FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + (namelen))
#define FUSE_NAME_OFFSET_DIRENTPLUS sizeof(struct fuse_direntplus)
#define FUSE_DIRENTPLUS_SIZE(namelen) FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET_DIRENTPLUS + (namelen))

/* ---- Notification bodies ----------------------------------------------- */

struct fuse_notify_poll_wakeup_out {
  uint64_t kh;
};

/* off and len give the range of cached data to drop. A negative off leaves the data alone and
   drops the attributes, and a len of 0 or less reaches to the end of the file. */
struct fuse_notify_inval_inode_out {
  uint64_t ino;
  int64_t off;
  int64_t len;
};

/* Followed by the name, namelen bytes long, and a NUL byte that namelen does not count. */
struct fuse_notify_inval_entry_out {
  uint64_t parent;
  uint32_t namelen;
  uint32_t flags;
};

/* Like the entry invalidation, but child names the node that was removed, so the entry is treated
   as deleted only if it still refers to that node. */
struct fuse_notify_delete_out {
  uint64_t parent;
  uint64_t child;
  uint32_t namelen;
  uint32_t padding;
};

/* Followed by size bytes, which are put into the receiver's cache at offset. */
struct fuse_notify_store_out {
  uint64_t nodeid;
  uint64_t offset;
  uint32_t size;
  uint32_t padding;
};

/* notify_unique is picked by the sender to recognise the answer; it is separate from the header's
   unique, which is 0 here as in other notifications. */
struct fuse_notify_retrieve_out {
  uint64_t notify_unique;
  uint64_t nodeid;
  uint64_t offset;
  uint32_t size;
  uint32_t padding;
};

/* ---- Layout checks ----------------------------------------------------- */

#ifdef __cplusplus
#define FUSE_WIRE_ASSERT(cond, what) static_assert(cond, what)
#else
/* C spells the compile-time check _Static_assert from C11 on, so including this header from C
   needs at least that standard. */
#define FUSE_WIRE_ASSERT(cond, what) _Static_assert(cond, what)
#endif
/* Takes the record name without the struct keyword: the macro adds it, and #type turns the bare
   name into the failure message. */
#define FUSE_WIRE_SIZE(type, n) FUSE_WIRE_ASSERT(sizeof(struct type) == (n), #type " size")
#define FUSE_WIRE_AT(type, field, n)                                                               \
  FUSE_WIRE_ASSERT(offsetof(struct type, field) == (n), #type "." #field " offset")

/* The sum of bits 23 to 26 (0x07800000), bit 29 (0x20000000) and bit 30 (0x40000000). */
FUSE_WIRE_ASSERT(FUSE_MODULE_INIT_FLAGS == 0x67800000u, "module INIT flags");

/* From here on, each record has its total size and the offset of its fields pinned. The size alone
   would not notice two fields of equal width changing places, and the offsets alone would not
   notice padding added at the end. */
FUSE_WIRE_SIZE(fuse_in_header, 40);
FUSE_WIRE_AT(fuse_in_header, len, 0);
FUSE_WIRE_AT(fuse_in_header, opcode, 4);
FUSE_WIRE_AT(fuse_in_header, unique, 8);
FUSE_WIRE_AT(fuse_in_header, nodeid, 16);
FUSE_WIRE_AT(fuse_in_header, uid, 24);
FUSE_WIRE_AT(fuse_in_header, gid, 28);
FUSE_WIRE_AT(fuse_in_header, pid, 32);
FUSE_WIRE_AT(fuse_in_header, padding, 36);

FUSE_WIRE_SIZE(fuse_out_header, 16);
FUSE_WIRE_AT(fuse_out_header, len, 0);
FUSE_WIRE_AT(fuse_out_header, error, 4);
FUSE_WIRE_AT(fuse_out_header, unique, 8);

FUSE_WIRE_SIZE(fuse_attr, 104);
FUSE_WIRE_AT(fuse_attr, ino, 0);
FUSE_WIRE_AT(fuse_attr, size, 8);
FUSE_WIRE_AT(fuse_attr, blocks, 16);
FUSE_WIRE_AT(fuse_attr, atime, 24);
FUSE_WIRE_AT(fuse_attr, mtime, 32);
FUSE_WIRE_AT(fuse_attr, ctime, 40);
FUSE_WIRE_AT(fuse_attr, crtime, 48);
FUSE_WIRE_AT(fuse_attr, atimensec, 56);
FUSE_WIRE_AT(fuse_attr, mtimensec, 60);
FUSE_WIRE_AT(fuse_attr, ctimensec, 64);
FUSE_WIRE_AT(fuse_attr, crtimensec, 68);
FUSE_WIRE_AT(fuse_attr, mode, 72);
FUSE_WIRE_AT(fuse_attr, nlink, 76);
FUSE_WIRE_AT(fuse_attr, uid, 80);
FUSE_WIRE_AT(fuse_attr, gid, 84);
FUSE_WIRE_AT(fuse_attr, rdev, 88);
FUSE_WIRE_AT(fuse_attr, flags, 92);
FUSE_WIRE_AT(fuse_attr, blksize, 96);
FUSE_WIRE_AT(fuse_attr, padding, 100);

FUSE_WIRE_SIZE(fuse_kstatfs, 80);
FUSE_WIRE_AT(fuse_kstatfs, blocks, 0);
FUSE_WIRE_AT(fuse_kstatfs, bfree, 8);
FUSE_WIRE_AT(fuse_kstatfs, bavail, 16);
FUSE_WIRE_AT(fuse_kstatfs, files, 24);
FUSE_WIRE_AT(fuse_kstatfs, ffree, 32);
FUSE_WIRE_AT(fuse_kstatfs, bsize, 40);
FUSE_WIRE_AT(fuse_kstatfs, namelen, 44);
FUSE_WIRE_AT(fuse_kstatfs, frsize, 48);
FUSE_WIRE_AT(fuse_kstatfs, padding, 52);
FUSE_WIRE_AT(fuse_kstatfs, spare, 56);

FUSE_WIRE_SIZE(fuse_file_lock, 24);
FUSE_WIRE_AT(fuse_file_lock, start, 0);
FUSE_WIRE_AT(fuse_file_lock, end, 8);
FUSE_WIRE_AT(fuse_file_lock, type, 16);
FUSE_WIRE_AT(fuse_file_lock, pid, 20);

FUSE_WIRE_SIZE(fuse_forget_in, 8);
FUSE_WIRE_AT(fuse_forget_in, nlookup, 0);

FUSE_WIRE_SIZE(fuse_forget_one, 16);
FUSE_WIRE_AT(fuse_forget_one, nodeid, 0);
FUSE_WIRE_AT(fuse_forget_one, nlookup, 8);

FUSE_WIRE_SIZE(fuse_batch_forget_in, 8);
FUSE_WIRE_AT(fuse_batch_forget_in, count, 0);
FUSE_WIRE_AT(fuse_batch_forget_in, dummy, 4);

FUSE_WIRE_SIZE(fuse_getattr_in, 16);
FUSE_WIRE_AT(fuse_getattr_in, getattr_flags, 0);
FUSE_WIRE_AT(fuse_getattr_in, dummy, 4);
FUSE_WIRE_AT(fuse_getattr_in, fh, 8);

FUSE_WIRE_SIZE(fuse_setattr_in, 128);
FUSE_WIRE_AT(fuse_setattr_in, valid, 0);
FUSE_WIRE_AT(fuse_setattr_in, padding, 4);
FUSE_WIRE_AT(fuse_setattr_in, fh, 8);
FUSE_WIRE_AT(fuse_setattr_in, size, 16);
FUSE_WIRE_AT(fuse_setattr_in, lock_owner, 24);
FUSE_WIRE_AT(fuse_setattr_in, atime, 32);
FUSE_WIRE_AT(fuse_setattr_in, mtime, 40);
FUSE_WIRE_AT(fuse_setattr_in, unused2, 48);
FUSE_WIRE_AT(fuse_setattr_in, atimensec, 56);
FUSE_WIRE_AT(fuse_setattr_in, mtimensec, 60);
FUSE_WIRE_AT(fuse_setattr_in, unused3, 64);
FUSE_WIRE_AT(fuse_setattr_in, mode, 68);
FUSE_WIRE_AT(fuse_setattr_in, unused4, 72);
FUSE_WIRE_AT(fuse_setattr_in, uid, 76);
FUSE_WIRE_AT(fuse_setattr_in, gid, 80);
FUSE_WIRE_AT(fuse_setattr_in, unused5, 84);
FUSE_WIRE_AT(fuse_setattr_in, bkuptime, 88);
FUSE_WIRE_AT(fuse_setattr_in, chgtime, 96);
FUSE_WIRE_AT(fuse_setattr_in, crtime, 104);
FUSE_WIRE_AT(fuse_setattr_in, bkuptimensec, 112);
FUSE_WIRE_AT(fuse_setattr_in, chgtimensec, 116);
FUSE_WIRE_AT(fuse_setattr_in, crtimensec, 120);
FUSE_WIRE_AT(fuse_setattr_in, flags, 124);

FUSE_WIRE_SIZE(fuse_mknod_in, 16);
FUSE_WIRE_AT(fuse_mknod_in, mode, 0);
FUSE_WIRE_AT(fuse_mknod_in, rdev, 4);
FUSE_WIRE_AT(fuse_mknod_in, umask, 8);
FUSE_WIRE_AT(fuse_mknod_in, padding, 12);

FUSE_WIRE_SIZE(fuse_mkdir_in, 8);
FUSE_WIRE_AT(fuse_mkdir_in, mode, 0);
FUSE_WIRE_AT(fuse_mkdir_in, umask, 4);

FUSE_WIRE_SIZE(fuse_rename_in, 16);
FUSE_WIRE_AT(fuse_rename_in, newdir, 0);
FUSE_WIRE_AT(fuse_rename_in, flags, 8);
FUSE_WIRE_AT(fuse_rename_in, padding, 12);

FUSE_WIRE_SIZE(fuse_rename2_in, 16);
FUSE_WIRE_AT(fuse_rename2_in, newdir, 0);
FUSE_WIRE_AT(fuse_rename2_in, flags, 8);
FUSE_WIRE_AT(fuse_rename2_in, padding, 12);

FUSE_WIRE_SIZE(fuse_link_in, 8);
FUSE_WIRE_AT(fuse_link_in, oldnodeid, 0);

FUSE_WIRE_SIZE(fuse_open_in, 8);
FUSE_WIRE_AT(fuse_open_in, flags, 0);
FUSE_WIRE_AT(fuse_open_in, unused, 4);

FUSE_WIRE_SIZE(fuse_create_in, 16);
FUSE_WIRE_AT(fuse_create_in, flags, 0);
FUSE_WIRE_AT(fuse_create_in, mode, 4);
FUSE_WIRE_AT(fuse_create_in, umask, 8);
FUSE_WIRE_AT(fuse_create_in, padding, 12);

FUSE_WIRE_SIZE(fuse_release_in, 24);
FUSE_WIRE_AT(fuse_release_in, fh, 0);
FUSE_WIRE_AT(fuse_release_in, flags, 8);
FUSE_WIRE_AT(fuse_release_in, release_flags, 12);
FUSE_WIRE_AT(fuse_release_in, lock_owner, 16);

FUSE_WIRE_SIZE(fuse_flush_in, 24);
FUSE_WIRE_AT(fuse_flush_in, fh, 0);
FUSE_WIRE_AT(fuse_flush_in, unused, 8);
FUSE_WIRE_AT(fuse_flush_in, padding, 12);
FUSE_WIRE_AT(fuse_flush_in, lock_owner, 16);

FUSE_WIRE_SIZE(fuse_read_in, 40);
FUSE_WIRE_AT(fuse_read_in, fh, 0);
FUSE_WIRE_AT(fuse_read_in, offset, 8);
FUSE_WIRE_AT(fuse_read_in, size, 16);
FUSE_WIRE_AT(fuse_read_in, read_flags, 20);
FUSE_WIRE_AT(fuse_read_in, lock_owner, 24);
FUSE_WIRE_AT(fuse_read_in, flags, 32);
FUSE_WIRE_AT(fuse_read_in, padding, 36);

FUSE_WIRE_SIZE(fuse_write_in, 40);
FUSE_WIRE_AT(fuse_write_in, fh, 0);
FUSE_WIRE_AT(fuse_write_in, offset, 8);
FUSE_WIRE_AT(fuse_write_in, size, 16);
FUSE_WIRE_AT(fuse_write_in, write_flags, 20);
FUSE_WIRE_AT(fuse_write_in, lock_owner, 24);
FUSE_WIRE_AT(fuse_write_in, flags, 32);
FUSE_WIRE_AT(fuse_write_in, padding, 36);

FUSE_WIRE_SIZE(fuse_fsync_in, 16);
FUSE_WIRE_AT(fuse_fsync_in, fh, 0);
FUSE_WIRE_AT(fuse_fsync_in, fsync_flags, 8);
FUSE_WIRE_AT(fuse_fsync_in, padding, 12);

FUSE_WIRE_SIZE(fuse_setxattr_in, 16);
FUSE_WIRE_AT(fuse_setxattr_in, size, 0);
FUSE_WIRE_AT(fuse_setxattr_in, flags, 4);
FUSE_WIRE_AT(fuse_setxattr_in, position, 8);
FUSE_WIRE_AT(fuse_setxattr_in, padding, 12);

FUSE_WIRE_SIZE(fuse_getxattr_in, 16);
FUSE_WIRE_AT(fuse_getxattr_in, size, 0);
FUSE_WIRE_AT(fuse_getxattr_in, padding, 4);
FUSE_WIRE_AT(fuse_getxattr_in, position, 8);
FUSE_WIRE_AT(fuse_getxattr_in, padding2, 12);

FUSE_WIRE_SIZE(fuse_access_in, 8);
FUSE_WIRE_AT(fuse_access_in, mask, 0);
FUSE_WIRE_AT(fuse_access_in, padding, 4);

FUSE_WIRE_SIZE(fuse_init_in, 16);
FUSE_WIRE_AT(fuse_init_in, major, 0);
FUSE_WIRE_AT(fuse_init_in, minor, 4);
FUSE_WIRE_AT(fuse_init_in, max_readahead, 8);
FUSE_WIRE_AT(fuse_init_in, flags, 12);

FUSE_WIRE_SIZE(fuse_init_in_ext, 64);
FUSE_WIRE_AT(fuse_init_in_ext, major, 0);
FUSE_WIRE_AT(fuse_init_in_ext, minor, 4);
FUSE_WIRE_AT(fuse_init_in_ext, max_readahead, 8);
FUSE_WIRE_AT(fuse_init_in_ext, flags, 12);
FUSE_WIRE_AT(fuse_init_in_ext, flags2, 16);
FUSE_WIRE_AT(fuse_init_in_ext, unused, 20);

FUSE_WIRE_SIZE(fuse_lk_in, 48);
FUSE_WIRE_AT(fuse_lk_in, fh, 0);
FUSE_WIRE_AT(fuse_lk_in, owner, 8);
FUSE_WIRE_AT(fuse_lk_in, lk, 16);
/* The nested fields are checked from the start of the outer record: lk begins at 16, so lk.type,
   at 16 within fuse_file_lock, is at 32. */
FUSE_WIRE_AT(fuse_lk_in, lk.start, 16);
FUSE_WIRE_AT(fuse_lk_in, lk.end, 24);
FUSE_WIRE_AT(fuse_lk_in, lk.type, 32);
FUSE_WIRE_AT(fuse_lk_in, lk.pid, 36);
FUSE_WIRE_AT(fuse_lk_in, lk_flags, 40);
FUSE_WIRE_AT(fuse_lk_in, padding, 44);

FUSE_WIRE_SIZE(fuse_interrupt_in, 8);
FUSE_WIRE_AT(fuse_interrupt_in, unique, 0);

FUSE_WIRE_SIZE(fuse_bmap_in, 16);
FUSE_WIRE_AT(fuse_bmap_in, block, 0);
FUSE_WIRE_AT(fuse_bmap_in, blocksize, 8);
FUSE_WIRE_AT(fuse_bmap_in, padding, 12);

FUSE_WIRE_SIZE(fuse_ioctl_in, 32);
FUSE_WIRE_AT(fuse_ioctl_in, fh, 0);
FUSE_WIRE_AT(fuse_ioctl_in, flags, 8);
FUSE_WIRE_AT(fuse_ioctl_in, cmd, 12);
FUSE_WIRE_AT(fuse_ioctl_in, arg, 16);
FUSE_WIRE_AT(fuse_ioctl_in, in_size, 24);
FUSE_WIRE_AT(fuse_ioctl_in, out_size, 28);

FUSE_WIRE_SIZE(fuse_poll_in, 24);
FUSE_WIRE_AT(fuse_poll_in, fh, 0);
FUSE_WIRE_AT(fuse_poll_in, kh, 8);
FUSE_WIRE_AT(fuse_poll_in, flags, 16);
FUSE_WIRE_AT(fuse_poll_in, events, 20);

FUSE_WIRE_SIZE(fuse_fallocate_in, 32);
FUSE_WIRE_AT(fuse_fallocate_in, fh, 0);
FUSE_WIRE_AT(fuse_fallocate_in, offset, 8);
FUSE_WIRE_AT(fuse_fallocate_in, length, 16);
FUSE_WIRE_AT(fuse_fallocate_in, mode, 24);
FUSE_WIRE_AT(fuse_fallocate_in, padding, 28);

FUSE_WIRE_SIZE(fuse_lseek_in, 24);
FUSE_WIRE_AT(fuse_lseek_in, fh, 0);
FUSE_WIRE_AT(fuse_lseek_in, offset, 8);
FUSE_WIRE_AT(fuse_lseek_in, whence, 16);
FUSE_WIRE_AT(fuse_lseek_in, padding, 20);

FUSE_WIRE_SIZE(fuse_copy_file_range_in, 56);
FUSE_WIRE_AT(fuse_copy_file_range_in, fh_in, 0);
FUSE_WIRE_AT(fuse_copy_file_range_in, off_in, 8);
FUSE_WIRE_AT(fuse_copy_file_range_in, nodeid_out, 16);
FUSE_WIRE_AT(fuse_copy_file_range_in, fh_out, 24);
FUSE_WIRE_AT(fuse_copy_file_range_in, off_out, 32);
FUSE_WIRE_AT(fuse_copy_file_range_in, len, 40);
FUSE_WIRE_AT(fuse_copy_file_range_in, flags, 48);

FUSE_WIRE_SIZE(fuse_monitor_in, 4);
FUSE_WIRE_AT(fuse_monitor_in, value, 0);

FUSE_WIRE_SIZE(fuse_notify_retrieve_in, 40);
FUSE_WIRE_AT(fuse_notify_retrieve_in, dummy1, 0);
FUSE_WIRE_AT(fuse_notify_retrieve_in, offset, 8);
FUSE_WIRE_AT(fuse_notify_retrieve_in, size, 16);
FUSE_WIRE_AT(fuse_notify_retrieve_in, dummy2, 20);
FUSE_WIRE_AT(fuse_notify_retrieve_in, dummy3, 24);
FUSE_WIRE_AT(fuse_notify_retrieve_in, dummy4, 32);

FUSE_WIRE_SIZE(cuse_init_in, 16);
FUSE_WIRE_AT(cuse_init_in, major, 0);
FUSE_WIRE_AT(cuse_init_in, minor, 4);
FUSE_WIRE_AT(cuse_init_in, unused, 8);
FUSE_WIRE_AT(cuse_init_in, flags, 12);

FUSE_WIRE_SIZE(fuse_entry_out, 144);
FUSE_WIRE_AT(fuse_entry_out, nodeid, 0);
FUSE_WIRE_AT(fuse_entry_out, generation, 8);
FUSE_WIRE_AT(fuse_entry_out, entry_valid, 16);
FUSE_WIRE_AT(fuse_entry_out, attr_valid, 24);
FUSE_WIRE_AT(fuse_entry_out, entry_valid_nsec, 32);
FUSE_WIRE_AT(fuse_entry_out, attr_valid_nsec, 36);
FUSE_WIRE_AT(fuse_entry_out, attr, 40);

FUSE_WIRE_SIZE(fuse_attr_out, 120);
FUSE_WIRE_AT(fuse_attr_out, attr_valid, 0);
FUSE_WIRE_AT(fuse_attr_out, attr_valid_nsec, 8);
FUSE_WIRE_AT(fuse_attr_out, dummy, 12);
FUSE_WIRE_AT(fuse_attr_out, attr, 16);

FUSE_WIRE_SIZE(fuse_open_out, 16);
FUSE_WIRE_AT(fuse_open_out, fh, 0);
FUSE_WIRE_AT(fuse_open_out, open_flags, 8);
FUSE_WIRE_AT(fuse_open_out, padding, 12);

FUSE_WIRE_SIZE(fuse_write_out, 8);
FUSE_WIRE_AT(fuse_write_out, size, 0);
FUSE_WIRE_AT(fuse_write_out, padding, 4);

FUSE_WIRE_SIZE(fuse_getxattr_out, 8);
FUSE_WIRE_AT(fuse_getxattr_out, size, 0);
FUSE_WIRE_AT(fuse_getxattr_out, padding, 4);

FUSE_WIRE_SIZE(fuse_statfs_out, 80);
FUSE_WIRE_AT(fuse_statfs_out, st, 0);

FUSE_WIRE_SIZE(fuse_init_out, 24);
FUSE_WIRE_AT(fuse_init_out, major, 0);
FUSE_WIRE_AT(fuse_init_out, minor, 4);
FUSE_WIRE_AT(fuse_init_out, max_readahead, 8);
FUSE_WIRE_AT(fuse_init_out, flags, 12);
FUSE_WIRE_AT(fuse_init_out, max_background, 16);
FUSE_WIRE_AT(fuse_init_out, congestion_threshold, 18);
FUSE_WIRE_AT(fuse_init_out, max_write, 20);

FUSE_WIRE_SIZE(fuse_init_out_ext, 64);
FUSE_WIRE_AT(fuse_init_out_ext, major, 0);
FUSE_WIRE_AT(fuse_init_out_ext, minor, 4);
FUSE_WIRE_AT(fuse_init_out_ext, max_readahead, 8);
FUSE_WIRE_AT(fuse_init_out_ext, flags, 12);
FUSE_WIRE_AT(fuse_init_out_ext, max_background, 16);
FUSE_WIRE_AT(fuse_init_out_ext, congestion_threshold, 18);
FUSE_WIRE_AT(fuse_init_out_ext, max_write, 20);
FUSE_WIRE_AT(fuse_init_out_ext, time_gran, 24);
FUSE_WIRE_AT(fuse_init_out_ext, max_pages, 28);
FUSE_WIRE_AT(fuse_init_out_ext, unused, 30);
FUSE_WIRE_AT(fuse_init_out_ext, flags2, 32);
FUSE_WIRE_AT(fuse_init_out_ext, max_stack_depth, 36);
FUSE_WIRE_AT(fuse_init_out_ext, reserved, 40);

FUSE_WIRE_SIZE(fuse_lk_out, 24);
FUSE_WIRE_AT(fuse_lk_out, lk, 0);

FUSE_WIRE_SIZE(fuse_bmap_out, 8);
FUSE_WIRE_AT(fuse_bmap_out, block, 0);

FUSE_WIRE_SIZE(fuse_ioctl_out, 16);
FUSE_WIRE_AT(fuse_ioctl_out, result, 0);
FUSE_WIRE_AT(fuse_ioctl_out, flags, 4);
FUSE_WIRE_AT(fuse_ioctl_out, in_iovs, 8);
FUSE_WIRE_AT(fuse_ioctl_out, out_iovs, 12);

FUSE_WIRE_SIZE(fuse_ioctl_iovec, 16);
FUSE_WIRE_AT(fuse_ioctl_iovec, base, 0);
FUSE_WIRE_AT(fuse_ioctl_iovec, len, 8);

FUSE_WIRE_SIZE(fuse_poll_out, 8);
FUSE_WIRE_AT(fuse_poll_out, revents, 0);
FUSE_WIRE_AT(fuse_poll_out, padding, 4);

FUSE_WIRE_SIZE(fuse_lseek_out, 8);
FUSE_WIRE_AT(fuse_lseek_out, offset, 0);

FUSE_WIRE_SIZE(cuse_init_out, 72);
FUSE_WIRE_AT(cuse_init_out, major, 0);
FUSE_WIRE_AT(cuse_init_out, minor, 4);
FUSE_WIRE_AT(cuse_init_out, unused, 8);
FUSE_WIRE_AT(cuse_init_out, flags, 12);
FUSE_WIRE_AT(cuse_init_out, max_read, 16);
FUSE_WIRE_AT(cuse_init_out, max_write, 20);
FUSE_WIRE_AT(cuse_init_out, dev_major, 24);
FUSE_WIRE_AT(cuse_init_out, dev_minor, 28);
FUSE_WIRE_AT(cuse_init_out, spare, 32);

FUSE_WIRE_SIZE(fuse_dirent, 24);
FUSE_WIRE_AT(fuse_dirent, ino, 0);
FUSE_WIRE_AT(fuse_dirent, off, 8);
FUSE_WIRE_AT(fuse_dirent, namelen, 16);
FUSE_WIRE_AT(fuse_dirent, type, 20);

FUSE_WIRE_SIZE(fuse_direntplus, 168);
FUSE_WIRE_AT(fuse_direntplus, entry_out, 0);
/* Directly after the 144 bytes of entry_out; 144 + 24 gives the total of 168. */
FUSE_WIRE_AT(fuse_direntplus, dirent, 144);

/* 24 + 5 = 29 is rounded up to 32. */
FUSE_WIRE_ASSERT(FUSE_DIRENT_SIZE(5) == 32, "dirent of a 5-byte name");
/* 24 + 9 = 33 just passes 32 and so takes a further 8 bytes, up to 40. */
FUSE_WIRE_ASSERT(FUSE_DIRENT_SIZE(9) == 40, "dirent of a 9-byte name");
/* 168 + 1 = 169 is rounded up to 176. */
FUSE_WIRE_ASSERT(FUSE_DIRENTPLUS_SIZE(1) == 176, "direntplus of a 1-byte name");

FUSE_WIRE_SIZE(fuse_notify_poll_wakeup_out, 8);
FUSE_WIRE_AT(fuse_notify_poll_wakeup_out, kh, 0);

FUSE_WIRE_SIZE(fuse_notify_inval_inode_out, 24);
FUSE_WIRE_AT(fuse_notify_inval_inode_out, ino, 0);
FUSE_WIRE_AT(fuse_notify_inval_inode_out, off, 8);
FUSE_WIRE_AT(fuse_notify_inval_inode_out, len, 16);

FUSE_WIRE_SIZE(fuse_notify_inval_entry_out, 16);
FUSE_WIRE_AT(fuse_notify_inval_entry_out, parent, 0);
FUSE_WIRE_AT(fuse_notify_inval_entry_out, namelen, 8);
FUSE_WIRE_AT(fuse_notify_inval_entry_out, flags, 12);

FUSE_WIRE_SIZE(fuse_notify_delete_out, 24);
FUSE_WIRE_AT(fuse_notify_delete_out, parent, 0);
FUSE_WIRE_AT(fuse_notify_delete_out, child, 8);
FUSE_WIRE_AT(fuse_notify_delete_out, namelen, 16);
FUSE_WIRE_AT(fuse_notify_delete_out, padding, 20);

FUSE_WIRE_SIZE(fuse_notify_store_out, 24);
FUSE_WIRE_AT(fuse_notify_store_out, nodeid, 0);
FUSE_WIRE_AT(fuse_notify_store_out, offset, 8);
FUSE_WIRE_AT(fuse_notify_store_out, size, 16);
FUSE_WIRE_AT(fuse_notify_store_out, padding, 20);

FUSE_WIRE_SIZE(fuse_notify_retrieve_out, 32);
FUSE_WIRE_AT(fuse_notify_retrieve_out, notify_unique, 0);
FUSE_WIRE_AT(fuse_notify_retrieve_out, nodeid, 8);
FUSE_WIRE_AT(fuse_notify_retrieve_out, offset, 16);
FUSE_WIRE_AT(fuse_notify_retrieve_out, size, 24);
FUSE_WIRE_AT(fuse_notify_retrieve_out, padding, 28);

#undef FUSE_WIRE_SIZE
#undef FUSE_WIRE_AT
#undef FUSE_WIRE_ASSERT

#endif /* ZVCHANNEL_FUSE_WIRE_H */
