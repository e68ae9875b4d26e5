// Copying between vectors of memory and descriptor buffers.
#include "orvelfs3/fuse_buf.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "PageSize.h"

namespace {

using orvelfs3::kReceiveHeadroom;

// One read or write of the descriptor side, at pos + offset when seeking.
ssize_t fdTransfer(const fuse_data_buf &fdBuf, size_t offset, void *mem, size_t len, bool writing)
{
	// Without the seek flag the descriptor's own position is used, and pos and offset are ignored.
	const bool seek = (fdBuf.flags & FUSE_BUF_FD_SEEK) != 0;
	const off_t at = static_cast<off_t>(fdBuf.pos + static_cast<int64_t>(offset));
	for (;;) {
		ssize_t n;
		if (writing)
			n = seek ? pwrite(fdBuf.fd, mem, len, at) : write(fdBuf.fd, mem, len);
		else
			n = seek ? pread(fdBuf.fd, mem, len, at) : read(fdBuf.fd, mem, len);
		// An interrupted call moved nothing, so repeating it with the same arguments is correct.
		if (n < 0 && errno == EINTR)
			continue;
		return n;
	}
}

// Memory against a descriptor; FUSE_BUF_FD_RETRY repeats short transfers.
ssize_t memFdCopy(const fuse_data_buf &fdBuf, size_t fdOff, char *mem, size_t len, bool writing)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = fdTransfer(fdBuf, fdOff + done, mem + done, len - done, writing);
		// An error after some progress is reported as a short count; -errno comes back only when
		// nothing was moved.
		if (n < 0)
			return done ? static_cast<ssize_t>(done) : -errno;
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
		if (!(fdBuf.flags & FUSE_BUF_FD_RETRY))
			break;
	}
	return static_cast<ssize_t>(done);
}

// Copies through a stack buffer, since neither side is memory. A len of 10000 goes in pieces of
// 4096, 4096 and 1808 bytes, with both offsets advancing by done.
ssize_t fdFdCopy(const fuse_data_buf &dst, size_t dstOff, const fuse_data_buf &src, size_t srcOff, size_t len)
{
	char chunk[4096];
	size_t done = 0;
	while (done < len) {
		const size_t want = std::min(sizeof(chunk), len - done);
		ssize_t got = memFdCopy(src, srcOff + done, chunk, want, false);
		if (got < 0)
			return done ? static_cast<ssize_t>(done) : got;
		if (got == 0)
			break;
		ssize_t put = memFdCopy(dst, dstOff + done, chunk, static_cast<size_t>(got), true);
		if (put < 0)
			return done ? static_cast<ssize_t>(done) : put;
		done += static_cast<size_t>(put);
		// A short read or write ends the copy, so the caller sees how many bytes reached dst.
		if (put < got || static_cast<size_t>(got) < want)
			break;
	}
	return static_cast<ssize_t>(done);
}

ssize_t copyOne(const fuse_data_buf &dst, size_t dstOff, const fuse_data_buf &src, size_t srcOff, size_t len)
{
	const bool srcFd = src.flags & FUSE_BUF_IS_FD;
	const bool dstFd = dst.flags & FUSE_BUF_IS_FD;
	if (!srcFd && !dstFd) {
		char *to = static_cast<char *>(dst.mem) + dstOff;
		const char *from = static_cast<const char *>(src.mem) + srcOff;
		// Source and target may overlap, which memmove allows; identical pointers need no copy at
		// all.
		if (to != from)
			std::memmove(to, from, len);
		return static_cast<ssize_t>(len);
	}
	if (!srcFd)
		return memFdCopy(dst, dstOff, static_cast<char *>(src.mem) + srcOff, len, true);
	if (!dstFd)
		return memFdCopy(src, srcOff, static_cast<char *>(dst.mem) + dstOff, len, false);
	return fdFdCopy(dst, dstOff, src, srcOff, len);
}

// Moves the cursor by len; false when the vector has no next buffer.
bool advance(fuse_data_bufvec *bufv, size_t len)
{
	// len must not exceed what is left in the current buffer, because the end is recognised by
	// equality. At the last buffer's end the cursor stays there, with off equal to size.
	bufv->off += len;
	if (bufv->off == bufv->buf[bufv->idx].size) {
		if (bufv->idx + 1 >= bufv->count)
			return false;
		bufv->idx++;
		bufv->off = 0;
	}
	return true;
}

} // namespace

extern "C" {

uint64_t fuse_buf_size(const struct fuse_data_bufvec *bufv)
{
	uint64_t total = 0;
	for (size_t i = 0; i < bufv->count; i++) {
		// Saturates at the maximum instead of wrapping round. The total covers whole buffers,
		// whatever the cursor position.
		if (bufv->buf[i].size >= std::numeric_limits<uint64_t>::max() - total)
			return std::numeric_limits<uint64_t>::max();
		total += bufv->buf[i].size;
	}
	return total;
}

ssize_t fuse_buf_copy(struct fuse_data_bufvec *dst, struct fuse_data_bufvec *src, int /*flags*/)
{
	// Copying a vector onto itself moves no data and leaves the cursor alone.
	if (dst == src)
		return static_cast<ssize_t>(fuse_buf_size(dst));
	size_t copied = 0;
	while (dst->idx < dst->count && src->idx < src->count) {
		const fuse_data_buf &s = src->buf[src->idx];
		const fuse_data_buf &d = dst->buf[dst->idx];
		// Each round is limited by the smaller remainder. With source buffers of 100 and 50 and
		// one target of 120, the rounds move 100 and then 20, and the source cursor ends at offset
		// 20 of its second buffer.
		const size_t len = std::min(s.size - src->off, d.size - dst->off);
		ssize_t res = copyOne(d, dst->off, s, src->off, len);
		if (res < 0)
			return copied ? static_cast<ssize_t>(copied) : res;
		const size_t moved = static_cast<size_t>(res);
		copied += moved;
		// Both cursors are advanced before either result is tested; joining the calls with &&
		// could leave dst behind src.
		const bool srcMore = advance(src, moved);
		const bool dstMore = advance(dst, moved);
		if (!srcMore || !dstMore || moved < len)
			break;
	}
	return static_cast<ssize_t>(copied);
}

void fuse_buf_free(struct fuse_data_buf *buf)
{
	if (!buf || !buf->mem)
		return;
	// mem points kReceiveHeadroom() bytes into its allocation, so free needs the address moved
	// back. Only buffers laid out this way may be passed in.
	std::free(static_cast<char *>(buf->mem) - kReceiveHeadroom());
	buf->mem = nullptr;
	buf->mem_size = 0;
}

} // extern "C"
