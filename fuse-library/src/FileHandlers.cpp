// Handlers of the requests on open files and directories.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/file.h>

#include "HandlerSupport.h"
#include "Handlers.h"
#include "PollHandle.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

// Covers fh and offset at 8 bytes each, size at 4, and 4 more bytes; lock_owner and flags lie
// beyond it.
constexpr size_t kCompatReadInSize = 24;
// An inclusive end offset of this value means that the lock reaches to the end of the file.
constexpr uint64_t kWholeFileEnd = INT64_MAX;

// The READ record: older peers send fh, offset and size only.
bool readRecord(fuse_request *req, const RequestBody &body, fuse_read_in &in)
{
	// Cleared first, so that the fields an older peer does not send read as zero after the shorter
	// copy.
	std::memset(&in, 0, sizeof(in));
	const size_t size = peerMinor(req) >= 9 ? sizeof(fuse_read_in) : kCompatReadInSize;
	const char *rec = body.bytes(0, size);
	if (!rec)
		return false;
	std::memcpy(&in, rec, size);
	return true;
}

using ReadOp = void (*)(fuse_req_t, fuse_ino_t, size_t, off_t, fuse_open_info *);

// Shared by READ, READDIR and READDIRPLUS, whose records are alike. Only READ passes withOwner, so
// directory callbacks see neither lock_owner nor flags.
void readLike(fuse_request *req, uint64_t nodeid, const RequestBody &body, ReadOp op, bool withOwner)
{
	fuse_read_in in;
	if (!readRecord(req, body, in))
		return replyShortBody(req);
	if (!op)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in.fh);
	if (withOwner && peerMinor(req) >= 9) {
		fi.lock_owner = in.lock_owner;
		fi.flags = static_cast<int32_t>(in.flags);
	}
	// The peer's size is capped by the session's limit: a request for 1 MiB under a 128 KiB limit
	// reaches the callback as 128 KiB.
	const size_t size = std::min<size_t>(in.size, readSizeLimit(req));
	op(req, nodeid, size, static_cast<off_t>(in.offset), &fi);
}

using OpenOp = void (*)(fuse_req_t, fuse_ino_t, fuse_open_info *);

void openLike(fuse_request *req, uint64_t nodeid, const RequestBody &body, OpenOp op, uint64_t noSupportCap)
{
	const auto in = body.record<fuse_open_in>();
	if (!in)
		return replyShortBody(req);
	fuse_open_info fi = openInfo(0);
	fi.flags = static_cast<int32_t>(in->flags);
	if (op)
		return op(req, nodeid, &fi);
	// Without a callback the answer depends on the capability. Where it was agreed on, ENOSYS
	// tells the kernel that it can do without this open request from now on. Otherwise the open
	// succeeds with a file handle of 0.
	if (wants(req, noSupportCap))
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_reply_open(req, &fi);
}

using FsyncOp = void (*)(fuse_req_t, fuse_ino_t, int, fuse_open_info *);

void fsyncLike(fuse_request *req, uint64_t nodeid, const RequestBody &body, FsyncOp op)
{
	const auto in = body.record<fuse_fsync_in>();
	if (!in)
		return replyShortBody(req);
	if (!op)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in->fh);
	// The masked flag is passed as the datasync argument: nonzero asks for the file's data only,
	// without all of its metadata.
	op(req, nodeid, in->fsync_flags & FUSE_FSYNC_FDATASYNC, &fi);
}

struct flock lockRecord(const fuse_file_lock &lk)
{
	struct flock lock;
	std::memset(&lock, 0, sizeof(lock));
	lock.l_type = static_cast<short>(lk.type);
	lock.l_whence = SEEK_SET;
	lock.l_start = static_cast<off_t>(lk.start);
	// The wire gives an inclusive last byte while struct flock wants a length: 100 to 199 becomes
	// 199 - 100 + 1 = 100. A length of 0 is the POSIX form for "to the end of the file", so the
	// open-ended case is handled apart.
	lock.l_len = lk.end == kWholeFileEnd ? 0 : static_cast<off_t>(lk.end - lk.start + 1);
	lock.l_pid = static_cast<pid_t>(lk.pid);
	return lock;
}

// The wire's whole-file lock type as a flock() operation.
int flockOperation(uint32_t type)
{
	switch (type) {
	case F_RDLCK:
		return LOCK_SH;
	case F_WRLCK:
		return LOCK_EX;
	case F_UNLCK:
		return LOCK_UN;
	default:
		return 0;
	}
}

void setlkCommon(fuse_request *req, uint64_t nodeid, const RequestBody &body, int sleep)
{
	fuse_lowlevel_session *se = req->se;
	const auto in = body.record<fuse_lk_in>();
	if (!in)
		return replyShortBody(req);
	fuse_open_info fi = openInfo(in->fh);
	fi.lock_owner = in->owner;
	// One request type carries both lock families. A flock() lock covers the whole file, so its
	// range is ignored and only the type is used; otherwise a POSIX record lock with a range is
	// built below.
	if (in->lk_flags & FUSE_LK_FLOCK) {
		if (!se->op.flock)
			return static_cast<void>(replyErrorRaw(req, ENOSYS));
		int op = flockOperation(in->lk.type);
		// flock() waits unless told otherwise, so the non-waiting request adds LOCK_NB: F_WRLCK
		// becomes LOCK_EX | LOCK_NB from doSetlk and plain LOCK_EX from doSetlkw. The setlk
		// callback gets sleep as an argument instead.
		if (!sleep)
			op |= LOCK_NB;
		return se->op.flock(req, nodeid, &fi, op);
	}
	if (!se->op.setlk)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	struct flock lock = lockRecord(in->lk);
	se->op.setlk(req, nodeid, &fi, &lock, sleep);
}

// WRITE handed on as the received buffer, so a descriptor-held payload is
// never copied by the library.
void writeBuf(fuse_request *req, uint64_t nodeid, const RequestBody &body, const fuse_write_in &in,
	      size_t recordSize)
{
	// A received descriptor buffer describes the whole message, so header and record must both be
	// skipped. The body already starts after the header, so the memory branch skips the record
	// alone.
	const size_t headerAndRecord = sizeof(fuse_in_header) + recordSize;
	const fuse_data_buf *received = body.received();
	fuse_data_bufvec bufv{};
	bufv.count = 1;
	uint64_t available = 0;
	if (received && (received->flags & FUSE_BUF_IS_FD)) {
		// The dispatcher has already taken the first 80 bytes out of the descriptor, which is the
		// header and the full WRITE record. An older peer's record is shorter, so those bytes
		// would include the start of the payload, and what is left in a pipe would no longer begin
		// at its first byte.
		if (peerMinor(req) < 9)
			return static_cast<void>(replyErrorRaw(req, EIO));
		bufv.buf[0] = *received;
		bufv.buf[0].mem = nullptr;
		bufv.buf[0].pos = received->pos + static_cast<int64_t>(headerAndRecord);
		// Holds the payload bytes behind header and record: a message of 4176 bytes leaves 4096. A
		// message shorter than its own prefix gives 0 instead of wrapping round to a huge number.
		available = received->size > headerAndRecord ? received->size - headerAndRecord : 0;
	} else {
		bufv.buf[0].mem = const_cast<char *>(body.data() + recordSize);
		available = body.size() - recordSize;
	}
	// in.size is the peer's claim and must be covered by what was delivered, or the file system
	// would read past the payload. Any surplus is cut off by setting the buffer's size to in.size
	// below.
	if (available < in.size) {
		fuse_log(FUSE_LOG_ERR, "fuse: do_write_buf: buffer size too small\n");
		return static_cast<void>(replyErrorRaw(req, EIO));
	}
	bufv.buf[0].size = in.size;
	fuse_open_info fi = openInfo(in.fh);
	// Set when the write comes from the kernel's page cache. Its caller context then need not be
	// that of the process that wrote the data.
	fi.writepage = in.write_flags & FUSE_WRITE_CACHE;
	if (peerMinor(req) >= 9) {
		fi.lock_owner = in.lock_owner;
		fi.flags = static_cast<int32_t>(in.flags);
	}
	// bufv and fi are locals and the memory behind them belongs to the dispatcher, so the callback
	// must consume or copy the data before it returns. doWrite has already checked that write_buf
	// is set.
	req->se->op.write_buf(req, nodeid, &bufv, static_cast<off_t>(in.offset), &fi);
}

} // namespace

void doOpen(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	openLike(req, nodeid, body, req->se->op.open, CAP_NO_OPEN_SUPPORT);
}

void doOpendir(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	openLike(req, nodeid, body, req->se->op.opendir, CAP_NO_OPENDIR_SUPPORT);
}

void doRead(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	readLike(req, nodeid, body, req->se->op.read, true);
}

void doReaddir(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	readLike(req, nodeid, body, req->se->op.readdir, false);
}

void doReaddirplus(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	readLike(req, nodeid, body, req->se->op.readdirplus, false);
}

void doWrite(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	fuse_lowlevel_session *se = req->se;
	const size_t recordSize = peerMinor(req) >= 9 ? sizeof(fuse_write_in) : FUSE_COMPAT_WRITE_IN_SIZE;
	fuse_write_in in;
	std::memset(&in, 0, sizeof(in));
	const char *rec = body.bytes(0, recordSize);
	if (!rec)
		return replyShortBody(req);
	std::memcpy(&in, rec, recordSize);
	// write_buf wins when both callbacks are set. This must come before the payload check, because
	// with write_buf a descriptor-held payload has not been copied and body may hold the record
	// alone.
	if (se->op.write_buf)
		return writeBuf(req, nodeid, body, in, recordSize);
	// Without write_buf the dispatcher has brought the whole message into memory, so the payload
	// is one contiguous block. A size larger than the rest of the body is answered as a short
	// body.
	const char *data = body.bytes(recordSize, in.size);
	if (!data)
		return replyShortBody(req);
	if (!se->op.write)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in.fh);
	fi.writepage = in.write_flags & FUSE_WRITE_CACHE;
	if (peerMinor(req) >= 9) {
		fi.lock_owner = in.lock_owner;
		fi.flags = static_cast<int32_t>(in.flags);
	}
	se->op.write(req, nodeid, data, in.size, static_cast<off_t>(in.offset), &fi);
}

void doFlush(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_flush_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.flush)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in->fh);
	// Tells the file system that this call comes from a close of a descriptor. One open file can
	// be flushed several times, since duplicated descriptors are closed separately.
	fi.flush = 1;
	if (peerMinor(req) >= 7)
		fi.lock_owner = in->lock_owner;
	req->se->op.flush(req, nodeid, &fi);
}

void doRelease(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_release_in>();
	if (!in)
		return replyShortBody(req);
	fuse_open_info fi = openInfo(in->fh);
	fi.flags = static_cast<int32_t>(in->flags);
	if (peerMinor(req) >= 8) {
		fi.flush = in->release_flags & FUSE_RELEASE_FLUSH;
		fi.lock_owner = in->lock_owner;
	}
	// Asks the file system to drop the flock() lock held by this owner. lock_owner is set here
	// again because the block above skips peers before 7.8.
	if (in->release_flags & FUSE_RELEASE_FLOCK_UNLOCK) {
		fi.flock_release = 1;
		fi.lock_owner = in->lock_owner;
	}
	// Releasing needs no work from a file system that keeps no state for open files, so a missing
	// callback counts as success rather than ENOSYS. doReleasedir does the same.
	if (!req->se->op.release)
		return static_cast<void>(replyOk(req, nullptr, 0));
	req->se->op.release(req, nodeid, &fi);
}

void doReleasedir(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_release_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.releasedir)
		return static_cast<void>(replyOk(req, nullptr, 0));
	fuse_open_info fi = openInfo(in->fh);
	fi.flags = static_cast<int32_t>(in->flags);
	req->se->op.releasedir(req, nodeid, &fi);
}

void doFsync(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	fsyncLike(req, nodeid, body, req->se->op.fsync);
}

void doFsyncdir(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	fsyncLike(req, nodeid, body, req->se->op.fsyncdir);
}

void doGetlk(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_lk_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.getlk)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in->fh);
	fi.lock_owner = in->owner;
	// Gives the callback the range and type being tested. It points to a local, so a conflicting
	// lock is reported through the reply and not by changing this record.
	struct flock lock = lockRecord(in->lk);
	req->se->op.getlk(req, nodeid, &fi, &lock);
}

void doSetlk(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	setlkCommon(req, nodeid, body, 0);
}

void doSetlkw(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	setlkCommon(req, nodeid, body, 1);
}

void doBmap(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_bmap_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.bmap)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.bmap(req, nodeid, in->blocksize, in->block);
}

void doIoctl(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_ioctl_in>();
	if (!in)
		return replyShortBody(req);
	// Checks that the in_size bytes the peer announced really follow the record.
	const char *input = body.bytes(sizeof(*in), in->in_size);
	if (!input)
		return replyShortBody(req);
	// An ioctl on a directory is passed on only if the session asked for that capability;
	// otherwise the caller sees ENOTTY, the usual answer for an unsupported ioctl.
	if ((in->flags & FUSE_IOCTL_DIR) && !wants(req, CAP_IOCTL_DIR))
		return static_cast<void>(replyErrorRaw(req, ENOTTY));
	if (!req->se->op.ioctl)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in->fh);
	// arg is an address in the calling process and must not be dereferenced here; the data to read
	// is in input, which is null when in_size is 0.
	req->se->op.ioctl(req, nodeid, in->cmd, reinterpret_cast<void *>(static_cast<uintptr_t>(in->arg)), &fi,
			  in->flags, in->in_size ? input : nullptr, in->in_size, in->out_size);
}

void doPoll(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_poll_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.poll)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in->fh);
	fi.poll_events = in->events;
	fuse_poll_handle *ph = nullptr;
	// A handle is made only if the peer wants to be woken later, and a null ph tells the callback
	// that no notification is expected. It is allocated after the ENOSYS check, so it is not left
	// without an owner when the operation is missing.
	if (in->flags & FUSE_POLL_SCHEDULE_NOTIFY) {
		ph = allocPollHandle(req->se, in->kh);
		if (!ph)
			return static_cast<void>(replyErrorRaw(req, ENOMEM));
	}
	// From here on the handle is the file system's, to notify through and to destroy.
	req->se->op.poll(req, nodeid, &fi, ph);
}

void doFallocate(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_fallocate_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.fallocate)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in->fh);
	req->se->op.fallocate(req, nodeid, static_cast<int>(in->mode), static_cast<off_t>(in->offset),
			      static_cast<off_t>(in->length), &fi);
}

void doLseek(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_lseek_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.lseek)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(in->fh);
	req->se->op.lseek(req, nodeid, static_cast<off_t>(in->offset), static_cast<int>(in->whence), &fi);
}

void doCopyFileRange(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_copy_file_range_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.copy_file_range)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	// Source and target have separate open files, each with its own handle. nodeid is the file
	// read from and nodeid_out the one written to.
	fuse_open_info fiIn = openInfo(in->fh_in);
	fuse_open_info fiOut = openInfo(in->fh_out);
	req->se->op.copy_file_range(req, nodeid, static_cast<off_t>(in->off_in), &fiIn, in->nodeid_out,
				    static_cast<off_t>(in->off_out), &fiOut, in->len, static_cast<int>(in->flags));
}

} // namespace orvelfs3
