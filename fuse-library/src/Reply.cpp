// Reply functions: each builds its record on the stack, sends it and
// finishes the request.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "Attributes.h"
#include "Channel.h"
#include "Darwin.h"
#include "PageSize.h"
#include "Reply.h"
#include "ReplyData.h"
#include "Request.h"
#include "Session.h"
#include "ZVChannel/fuse_wire.h"

using namespace orvelfs3;

namespace {

// Turns the results of file system operations into reply records and sends them to the peer,
// cutting some records to the size that the peer's protocol minor knows. Single-record replies go
// through replyOk, which also finishes the request. Replies with several regions leave iov[0] free
// for the header, call sendReply and then freeRequest themselves. sendData carries buffer vectors,
// using a buffer kept per thread when the bytes must be gathered. Apart from
// fuse_send_reply_iov_nofree, the public functions finish req even when they fail, so callers must
// not touch it afterwards.
uint32_t peerMinor(fuse_request *req)
{
	return req->se->conn().proto_minor;
}

// Peers before minor 9 expect a shorter record, so only its leading bytes are sent. replyCreate
// also uses this size as the offset of what follows.
size_t entryOutSize(fuse_request *req)
{
	return peerMinor(req) < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof(fuse_entry_out);
}

size_t attrOutSize(fuse_request *req)
{
	return peerMinor(req) < 9 ? FUSE_COMPAT_ATTR_OUT_SIZE : sizeof(fuse_attr_out);
}

void fillOpen(fuse_open_out &out, const fuse_open_info &fi)
{
	std::memset(&out, 0, sizeof(out));
	out.fh = fi.fh;
	if (fi.direct_io)
		out.open_flags |= FOPEN_DIRECT_IO;
	if (fi.keep_cache)
		out.open_flags |= FOPEN_KEEP_CACHE;
	if (fi.nonseekable)
		out.open_flags |= FOPEN_NONSEEKABLE;
	if (fi.cache_readdir)
		out.open_flags |= FOPEN_CACHE_DIR;
	if (fi.noflush)
		out.open_flags |= FOPEN_NOFLUSH;
	if (fi.parallel_direct_writes)
		out.open_flags |= FOPEN_PARALLEL_DIRECT_WRITES;
	// A positive backing id switches on passthrough, and the id itself travels in the padding
	// field, which otherwise stays zero.
	if (fi.backing_id > 0) {
		out.open_flags |= FOPEN_PASSTHROUGH;
		out.padding = static_cast<uint32_t>(fi.backing_id);
	}
}

template <class Entry> int replyEntry(fuse_request *req, const Entry &e)
{
	// An inode of 0 is a negative entry the peer may cache. Peers before minor 4 do not know that
	// form and get ENOENT instead.
	if (!e.ino && peerMinor(req) < 4)
		return replyErrorRaw(req, ENOENT);
	fuse_entry_out out;
	fillEntry(out, e);
	return replyOk(req, &out, entryOutSize(req));
}

template <class Entry> int replyCreate(fuse_request *req, const Entry &e, const fuse_open_info &fi)
{
	struct {
		fuse_entry_out entry;
		fuse_open_out open;
	} out;
	static_assert(sizeof(out) == sizeof(fuse_entry_out) + sizeof(fuse_open_out));
	const size_t entrySize = entryOutSize(req);
	fillEntry(out.entry, e);
	// Built apart from out, because for an old peer its place begins inside out.entry and not at
	// out.open.
	fuse_open_out open;
	fillOpen(open, fi);
	// the open record follows the entry record at its sent size
	std::memcpy(reinterpret_cast<char *>(&out) + entrySize, &open, sizeof(open));
	return replyOk(req, &out, entrySize + sizeof(open));
}

template <class Attr> int replyAttr(fuse_request *req, const Attr &attr, double timeout)
{
	fuse_attr_out out;
	std::memset(&out, 0, sizeof(out));
	out.attr_valid = validSeconds(timeout);
	out.attr_valid_nsec = validNanoseconds(timeout);
	fillAttr(out.attr, attr);
	return replyOk(req, &out, attrOutSize(req));
}

int replyStatfsRecord(fuse_request *req, const fuse_kstatfs &st)
{
	fuse_statfs_out out;
	out.st = st;
	const size_t size = peerMinor(req) < 4 ? FUSE_COMPAT_STATFS_SIZE : sizeof(out);
	return replyOk(req, &out, size);
}

} // namespace

namespace orvelfs3 {

// A memory-only vector goes out as its own region (the send copies it);
// anything else is gathered into one page-aligned buffer first. File pages
// are never passed on by reference: a reply is what the file held when it was
// made, not what it holds when the peer reads it. Positive results are errors
// that the caller still has to answer.
namespace {

// Gathering buffers are kept per thread up to this size: a fresh buffer per
// large read costs a mapping, a page fault per page and an unmapping.
constexpr uint64_t kKeptGatherBytes = 4u << 20;

// The memory comes from posix_memalign, hence free as the deleter. A size of 0 means that nothing
// is kept yet.
struct GatherBuffer {
	std::unique_ptr<void, decltype(&std::free)> mem{nullptr, &std::free};
	uint64_t size = 0;
};

// Its contents last only until the next gather on the same thread, so a reply must be sent before
// another one is gathered. Being per thread, it needs no lock.
thread_local GatherBuffer keptGather;

// Page-aligned memory of at least `total` bytes for this thread's reply; the
// second result owns it when it is not the kept one.
std::pair<void *, std::unique_ptr<void, decltype(&std::free)>> gatherBuffer(uint64_t total)
{
	std::unique_ptr<void, decltype(&std::free)> owned(nullptr, &std::free);
	if (total <= keptGather.size)
		return {keptGather.mem.get(), std::move(owned)};
	void *mem = nullptr;
	if (posix_memalign(&mem, pageSize(), total) != 0)
		return {nullptr, std::move(owned)};
	// A 5 MiB reply gets memory of its own, which the caller releases, and the kept buffer stays
	// as it was. Exactly 4 MiB is still kept, replacing the smaller buffer.
	if (total > kKeptGatherBytes) {
		owned.reset(mem);
		return {mem, std::move(owned)};
	}
	keptGather.mem.reset(mem);
	keptGather.size = total;
	return {mem, std::move(owned)};
}

} // namespace

int sendData(fuse_lowlevel_session *se, fuse_channel *ch, uint64_t unique, int error, struct iovec *iov,
	     int count, fuse_data_bufvec *bufv)
{
	// Only a single memory buffer that has not been partly consumed qualifies: with idx or off
	// set, its start and size would no longer describe the bytes left to send.
	if (bufv->count == 1 && bufv->idx == 0 && bufv->off == 0 && !(bufv->buf[0].flags & FUSE_BUF_IS_FD)) {
		iov[count].iov_base = bufv->buf[0].mem;
		iov[count].iov_len = bufv->buf[0].size;
		return sendMessage(se, ch, unique, error, iov, count + 1);
	}
	const uint64_t total = fuse_buf_size(bufv);
	if (total > SIZE_MAX - pageSize())
		return EINVAL;
	void *mem = nullptr;
	std::unique_ptr<void, decltype(&std::free)> owned(nullptr, &std::free);
	// An empty vector must skip gatherBuffer: on a thread that keeps no buffer yet, a request for
	// 0 bytes returns null, which would be taken for a lack of memory.
	if (total) {
		std::tie(mem, owned) = gatherBuffer(total);
		if (!mem)
			return ENOMEM;
	}
	fuse_data_bufvec memVec{};
	memVec.count = 1;
	memVec.buf[0].size = total;
	memVec.buf[0].mem = mem;
	ssize_t copied = total ? fuse_buf_copy(&memVec, bufv, 0) : 0;
	// Nothing has been sent at this point, so a positive errno tells the caller that an error
	// reply is still possible.
	if (copied < 0)
		return static_cast<int>(-copied);
	iov[count].iov_base = mem;
	// The copy may end short of total, for instance at the end of a file, so the length is what
	// was copied and no unfilled bytes go out.
	iov[count].iov_len = static_cast<size_t>(copied);
	return sendMessage(se, ch, unique, error, iov, count + 1);
}

} // namespace orvelfs3

extern "C" {

// The request stays alive, so the caller still has to finish it. iov[0] is overwritten with the
// header, and the body starts at iov[1].
int fuse_send_reply_iov_nofree(fuse_req_t req, int error, struct iovec *iov, int count)
{
	return sendReply(req, error, iov, count);
}

int fuse_reply_err(fuse_req_t req, int err)
{
	return replyErrorRaw(req, err);
}

// For requests such as FORGET, to which the peer expects no answer.
void fuse_reply_none(fuse_req_t req)
{
	freeRequest(req);
}

int fuse_reply_iov(fuse_req_t req, const struct iovec *iov, int count)
{
	if (count < 0)
		return replyErrorRaw(req, EINVAL);
	// The caller's array is const and has no slot for the header, so the regions are copied one
	// place up: a count of 2 gives 3 regions with the first left for the sender.
	std::vector<iovec> regions;
	try {
		regions.resize(static_cast<size_t>(count) + 1);
	} catch (const std::bad_alloc &) {
		return replyErrorRaw(req, ENOMEM);
	}
	std::copy(iov, iov + count, regions.begin() + 1);
	int res = sendReply(req, 0, regions.data(), count + 1);
	freeRequest(req);
	return res;
}

int fuse_reply_buf(fuse_req_t req, const char *buf, size_t size)
{
	return replyOk(req, buf, size);
}

int fuse_reply_readlink(fuse_req_t req, const char *link)
{
	// The terminating null is not sent; the peer takes the length from the message size.
	return replyOk(req, link, std::strlen(link));
}

int fuse_reply_data(fuse_req_t req, struct fuse_data_bufvec *bufv, int /*flags*/)
{
	iovec iov[2];
	int res = sendData(req->se, req->ch, req->unique, 0, iov, 1, bufv);
	// Zero or less means that the write was attempted, so a second reply would be wrong and the
	// request is just finished. A positive result means that nothing went out, and it becomes the
	// error reply below.
	if (res <= 0) {
		freeRequest(req);
		return res;
	}
	return replyErrorRaw(req, res);
}

int fuse_reply_entry(fuse_req_t req, const struct fuse_entry_reply *e)
{
	return replyEntry(req, *e);
}

int fuse_reply_entry_darwin(fuse_req_t req, const struct fuse_darwin_entry_reply *e)
{
	return replyEntry(req, *e);
}

int fuse_reply_create(fuse_req_t req, const struct fuse_entry_reply *e, const struct fuse_open_info *fi)
{
	return replyCreate(req, *e, *fi);
}

int fuse_reply_create_darwin(fuse_req_t req, const struct fuse_darwin_entry_reply *e,
			     const struct fuse_open_info *fi)
{
	return replyCreate(req, *e, *fi);
}

int fuse_reply_attr(fuse_req_t req, const struct stat *attr, double attr_timeout)
{
	return replyAttr(req, *attr, attr_timeout);
}

int fuse_reply_attr_darwin(fuse_req_t req, const struct fuse_darwin_attr_record *attr, double attr_timeout)
{
	return replyAttr(req, *attr, attr_timeout);
}

int fuse_reply_open(fuse_req_t req, const struct fuse_open_info *fi)
{
	fuse_open_out out;
	fillOpen(out, *fi);
	return replyOk(req, &out, sizeof(out));
}

int fuse_reply_write(fuse_req_t req, size_t count)
{
	fuse_write_out out{};
	out.size = static_cast<uint32_t>(count);
	return replyOk(req, &out, sizeof(out));
}

// Answers a query for the size of an attribute value or list; the bytes themselves are sent with
// fuse_reply_buf.
int fuse_reply_xattr(fuse_req_t req, size_t count)
{
	fuse_getxattr_out out{};
	out.size = static_cast<uint32_t>(count);
	return replyOk(req, &out, sizeof(out));
}

int fuse_reply_statfs(fuse_req_t req, const struct statvfs *stbuf)
{
	fuse_kstatfs st{};
	st.blocks = stbuf->f_blocks;
	st.bfree = stbuf->f_bfree;
	st.bavail = stbuf->f_bavail;
	st.files = stbuf->f_files;
	st.ffree = stbuf->f_ffree;
	st.bsize = static_cast<uint32_t>(stbuf->f_bsize);
	st.frsize = static_cast<uint32_t>(stbuf->f_frsize);
	st.namelen = static_cast<uint32_t>(stbuf->f_namemax);
	return replyStatfsRecord(req, st);
}

int fuse_reply_statfs_darwin(fuse_req_t req, const struct statfs *stbuf)
{
	fuse_kstatfs st{};
	st.frsize = static_cast<uint32_t>(stbuf->f_frsize);
	st.bsize = static_cast<uint32_t>(stbuf->f_bsize);
	st.blocks = stbuf->f_blocks;
	st.bfree = stbuf->f_bfree;
	st.bavail = stbuf->f_bavail;
	st.files = stbuf->f_files;
	st.ffree = stbuf->f_ffree;
	return replyStatfsRecord(req, st);
}

int fuse_reply_lock(fuse_req_t req, const struct flock *lock)
{
	fuse_lk_out out{};
	out.lk.type = static_cast<uint32_t>(lock->l_type);
	// For F_UNLCK the range and pid stay zero, since no conflicting lock is being described.
	if (lock->l_type != F_UNLCK) {
		out.lk.start = static_cast<uint64_t>(lock->l_start);
		// A length of 0 means up to the end of the file, sent as the largest offset. Otherwise the
		// end is inclusive: start 100 with length 50 ends at 149.
		if (lock->l_len == 0)
			out.lk.end = INT64_MAX;
		else
			out.lk.end = static_cast<uint64_t>(lock->l_start) + static_cast<uint64_t>(lock->l_len) - 1;
		out.lk.pid = static_cast<uint32_t>(lock->l_pid);
	}
	return replyOk(req, &out, sizeof(out));
}

int fuse_reply_bmap(fuse_req_t req, uint64_t idx)
{
	fuse_bmap_out out{};
	out.block = idx;
	return replyOk(req, &out, sizeof(out));
}

int fuse_reply_lseek(fuse_req_t req, off_t off)
{
	fuse_lseek_out out{};
	out.offset = static_cast<uint64_t>(off);
	return replyOk(req, &out, sizeof(out));
}

int fuse_reply_poll(fuse_req_t req, unsigned revents)
{
	fuse_poll_out out{};
	out.revents = revents;
	return replyOk(req, &out, sizeof(out));
}

int fuse_reply_ioctl(fuse_req_t req, int result, const void *buf, size_t size)
{
	fuse_ioctl_out out{};
	// The result of the ioctl travels in the record, while the error in the header stays 0.
	out.result = result;
	iovec iov[3];
	int count = 2;
	iov[1].iov_base = &out;
	iov[1].iov_len = sizeof(out);
	// Without data the third region is never filled in, so count must stay at 2.
	if (size) {
		iov[2].iov_base = const_cast<void *>(buf);
		iov[2].iov_len = size;
		count = 3;
	}
	int res = sendReply(req, 0, iov, count);
	freeRequest(req);
	return res;
}

int fuse_reply_ioctl_iov(fuse_req_t req, int result, const struct iovec *iov, int count)
{
	if (count < 0)
		return replyErrorRaw(req, EINVAL);
	std::vector<iovec> regions;
	try {
		// Two extra slots, for the header and the ioctl record: a count of 3 gives 5 regions.
		regions.resize(static_cast<size_t>(count) + 2);
	} catch (const std::bad_alloc &) {
		return replyErrorRaw(req, ENOMEM);
	}
	fuse_ioctl_out out{};
	out.result = result;
	regions[1].iov_base = &out;
	regions[1].iov_len = sizeof(out);
	std::copy(iov, iov + count, regions.begin() + 2);
	int res = sendReply(req, 0, regions.data(), count + 2);
	freeRequest(req);
	return res;
}

// Asks the peer to repeat the ioctl with the listed memory regions made available. The record
// gives the length of both lists, and the lists follow it, input first.
int fuse_reply_ioctl_retry(fuse_req_t req, const struct iovec *in_iov, size_t in_count,
			   const struct iovec *out_iov, size_t out_count)
{
	fuse_ioctl_out out{};
	out.flags = FUSE_IOCTL_RETRY;
	out.in_iovs = static_cast<uint32_t>(in_count);
	out.out_iovs = static_cast<uint32_t>(out_count);
	// Declared out here because iov points into them until sendReply returns.
	std::vector<fuse_ioctl_iovec> inList, outList;
	iovec iov[4];
	int count = 2;
	iov[1].iov_base = &out;
	iov[1].iov_len = sizeof(out);
	// From minor 16 on the lists use a fixed-width layout, so the pointers and lengths are
	// converted entry by entry.
	if (peerMinor(req) >= 16) {
		try {
			inList.resize(in_count);
			outList.resize(out_count);
		} catch (const std::bad_alloc &) {
			return replyErrorRaw(req, ENOMEM);
		}
		for (size_t i = 0; i < in_count; i++)
			inList[i] = {reinterpret_cast<uintptr_t>(in_iov[i].iov_base), in_iov[i].iov_len};
		for (size_t i = 0; i < out_count; i++)
			outList[i] = {reinterpret_cast<uintptr_t>(out_iov[i].iov_base), out_iov[i].iov_len};
		// An empty list takes no region. With 1 input and 2 outputs the lists fill iov[2] and
		// iov[3]; with no input the output list moves up to iov[2], and the counts in the record
		// still tell the two apart.
		if (in_count)
			iov[count++] = {inList.data(), in_count * sizeof(fuse_ioctl_iovec)};
		if (out_count)
			iov[count++] = {outList.data(), out_count * sizeof(fuse_ioctl_iovec)};
	} else {
		// older peers take the regions as they are: same 16-byte layout
		static_assert(sizeof(iovec) == sizeof(fuse_ioctl_iovec));
		if (in_count)
			iov[count++] = {const_cast<iovec *>(in_iov), in_count * sizeof(iovec)};
		if (out_count)
			iov[count++] = {const_cast<iovec *>(out_iov), out_count * sizeof(iovec)};
	}
	int res = sendReply(req, 0, iov, count);
	freeRequest(req);
	return res;
}

} // extern "C"
