// Writing replies and notifications on the channel.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/socket.h>
#include <vector>

#include "Channel.h"
#include "Reply.h"
#include "Request.h"
#include "Session.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

// Custom I/O, when installed, takes the write whole. Either path may accept fewer bytes than
// offered, which writeAll makes up for.
ssize_t writeOnce(fuse_lowlevel_session *se, int fd, iovec *iov, int count)
{
	if (se->io)
		return se->io->writev(fd, iov, count, customIoUserdata(se));
	// a socket whose peer went away reports EPIPE instead of killing us
	msghdr msg{};
	msg.msg_iov = iov;
	msg.msg_iovlen = static_cast<size_t>(count);
	ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
	// MSG_NOSIGNAL works only through sendmsg, which refuses descriptors that are not sockets;
	// those get a plain writev.
	if (n < 0 && errno == ENOTSOCK)
		n = writev(fd, iov, count);
	return n;
}

// Loops until every byte is out; a stream cannot take the rest of a message
// later, so a failure after the first byte ends the session.
int writeAll(fuse_lowlevel_session *se, fuse_channel *ch, iovec *iov, int count, size_t total)
{
	const int fd = ch ? ch->fd : se->fd;
	// Chosen by the same test as the descriptor, so writers to one channel share one lock.
	std::mutex &writeLock = ch ? ch->write_lock : se->write_lock;

	// the regions are advanced in place, so work on a copy of them
	std::array<iovec, 8> local;
	std::vector<iovec> heap;
	iovec *cur = local.data();
	if (count > static_cast<int>(local.size())) {
		try {
			heap.assign(iov, iov + count);
		} catch (const std::bad_alloc &) {
			return -ENOMEM;
		}
		cur = heap.data();
	} else {
		std::copy(iov, iov + count, local.begin());
	}

	// Held until the last byte is out: another message starting between two partial writes would
	// corrupt the stream.
	std::lock_guard guard(writeLock);
	size_t written = 0;
	while (written < total) {
		ssize_t n = writeOnce(se, fd, cur, count);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A return of 0 sets no errno, so it is reported as EIO instead of looping forever.
			const int err = n < 0 ? errno : EIO;
			if (written > 0)
				sessionExit(se);
			return -err;
		}
		written += static_cast<size_t>(n);
		size_t left = static_cast<size_t>(n);
		// With regions of 16 and 100 bytes and n = 50, the first is skipped, left drops to 34, and
		// the second resumes at byte 34 with 66 to go.
		while (count > 0 && left >= cur->iov_len) {
			left -= cur->iov_len;
			cur++;
			count--;
		}
		if (count > 0) {
			cur->iov_base = static_cast<char *>(cur->iov_base) + left;
			cur->iov_len -= left;
		}
	}
	return 0;
}

} // namespace

// iov[0] is overwritten with the header, so callers put their payload from iov[1] on and count
// includes the header's slot.
int sendMessage(fuse_lowlevel_session *se, fuse_channel *ch, uint64_t unique, int error, struct iovec *iov,
		int count)
{
	fuse_out_header out{};
	size_t total = sizeof(out);
	for (int i = 1; i < count; i++)
		total += iov[i].iov_len;
	out.len = static_cast<uint32_t>(total);
	out.error = error;
	out.unique = unique;
	iov[0].iov_base = &out;
	iov[0].iov_len = sizeof(out);

	if (se->debug) {
		if (unique == 0)
			fuse_log(FUSE_LOG_DEBUG, "NOTIFY: code=%d length=%u\n", error, out.len);
		else if (error)
			fuse_log(FUSE_LOG_DEBUG, "   unique: %llu, error: %i (%s), outsize: %i\n",
				 static_cast<unsigned long long>(unique), error, strerror(-error),
				 static_cast<int>(out.len));
		else
			fuse_log(FUSE_LOG_DEBUG, "   unique: %llu, success, outsize: %i\n",
				 static_cast<unsigned long long>(unique), static_cast<int>(out.len));
	}

	int res = writeAll(se, ch, iov, count, total);
	if (res < 0 && !se->exited && res != -ENOENT)
		fprintf(stderr, "fuse: writing device: %s\n", strerror(-res));
	return res;
}

int sendReply(fuse_request *req, int error, struct iovec *iov, int count)
{
	// Replies carry 0 or a negated errno from -999 to -1; a positive value such as 5 goes out as
	// -ERANGE.
	if (error <= -1000 || error > 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: bad error value: %i\n", error);
		error = -ERANGE;
	}
	return sendMessage(req->se, req->ch, req->unique, error, iov, count);
}

// Takes a positive errno and negates it. The request is freed even if sending fails, so callers
// must not touch it afterwards.
int replyErrorRaw(fuse_request *req, int err)
{
	iovec iov[1];
	int res = sendReply(req, -err, iov, 1);
	freeRequest(req);
	return res;
}

int replyOk(fuse_request *req, const void *body, size_t size)
{
	iovec iov[2];
	int count = 1;
	// An empty body sends the header alone, and body may then be null.
	if (size) {
		iov[1].iov_base = const_cast<void *>(body);
		iov[1].iov_len = size;
		count = 2;
	}
	int res = sendReply(req, 0, iov, count);
	freeRequest(req);
	return res;
}

// Unique 0 marks a notification, whose code travels in the error field; going through sendReply
// would turn a positive code into -ERANGE.
int sendNotify(fuse_lowlevel_session *se, int code, struct iovec *iov, int count)
{
	return sendMessage(se, nullptr, 0, code, iov, count);
}

// Unlike replyErrorRaw, error is already negative here, and no request exists to free.
void replyWithoutRequest(fuse_lowlevel_session *se, fuse_channel *ch, uint64_t unique, int error)
{
	iovec iov[1];
	sendMessage(se, ch, unique, error, iov, 1);
}

} // namespace orvelfs3
