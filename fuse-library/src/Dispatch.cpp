// Turning a received buffer into a request and dispatching it by opcode.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Channel.h"
#include "OpcodeTable.h"
#include "Reply.h"
#include "Request.h"
#include "Session.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

// The header and the WRITE record; enough to route any request.
constexpr size_t kHeaderCopy = 80;

using MallocPtr = std::unique_ptr<char, decltype(&std::free)>;

// Copies count bytes of a descriptor buffer that follow the first skip
// bytes (already taken) into mem.
ssize_t copyFromDescriptor(const fuse_data_buf &buf, size_t skip, char *mem, size_t count)
{
	fuse_data_bufvec dst{};
	dst.count = 1;
	dst.buf[0].size = count;
	dst.buf[0].mem = mem;
	fuse_data_bufvec src{};
	src.count = 1;
	src.buf[0] = buf;
	src.buf[0].size = skip + count;
	src.off = skip;
	return fuse_buf_copy(&dst, &src, 0);
}

bool allowedForOthers(uint32_t opcode)
{
	switch (opcode) {
	case FUSE_READ:
	case FUSE_WRITE:
	case FUSE_RELEASE:
	case FUSE_FSYNC:
	case FUSE_INIT:
	case FUSE_READDIR:
	case FUSE_RELEASEDIR:
	case FUSE_FSYNCDIR:
	case FUSE_NOTIFY_REPLY:
	case FUSE_READDIRPLUS:
		return true;
	default:
		return false;
	}
}

// The gate every request passes before its handler: 0 or the error to answer.
int gate(fuse_lowlevel_session *se, const fuse_in_header &in)
{
	const uint32_t expected = se->cuse_data ? static_cast<uint32_t>(CUSE_INIT) : static_cast<uint32_t>(FUSE_INIT);
	if (!se->got_init.load()) {
		if (in.opcode != expected)
			return EIO;
	} else if (in.opcode == FUSE_INIT || in.opcode == CUSE_INIT) {
		return EIO;
	}
	if (se->allow_root && in.uid != 0 && in.uid != se->owner && !allowedForOthers(in.opcode))
		return EACCES;
	if (!opcodeRow(in.opcode))
		return ENOSYS;
	if (in.opcode == FUSE_INTERRUPT && se->conn().no_interrupt) {
		if (se->debug)
			fuse_log(FUSE_LOG_DEBUG, "FUSE_INTERRUPT: reply to kernel to disable interrupt\n");
		return ENOSYS;
	}
	return 0;
}

} // namespace

void sessionProcess(fuse_lowlevel_session *se, const fuse_data_buf *buf, fuse_channel *ch)
{
	const char *msg = static_cast<const char *>(buf->mem);
	MallocPtr copy(nullptr, &std::free);
	const bool fromDescriptor = buf->flags & FUSE_BUF_IS_FD;
	size_t available = buf->size;
	if (fromDescriptor) {
		const size_t first = buf->size < kHeaderCopy ? buf->size : kHeaderCopy;
		copy.reset(static_cast<char *>(std::malloc(first ? first : 1)));
		if (!copy) {
			fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate header\n");
			return;
		}
		ssize_t res = copyFromDescriptor(*buf, 0, copy.get(), first);
		if (res < 0) {
			fuse_log(FUSE_LOG_ERR, "fuse: copy from pipe: %s\n", strerror(static_cast<int>(-res)));
			return;
		}
		if (static_cast<size_t>(res) < first) {
			fuse_log(FUSE_LOG_ERR, "fuse: copy from pipe: short read\n");
			return;
		}
		msg = copy.get();
		available = first;
	}
	if (available < sizeof(fuse_in_header) || !msg) {
		fuse_log(FUSE_LOG_ERR, "short read on fuse device\n");
		return;
	}
	fuse_in_header in;
	std::memcpy(&in, msg, sizeof(in));

	if (se->debug)
		fuse_log(FUSE_LOG_DEBUG, "unique: %llu, opcode: %s (%i), nodeid: %llu, insize: %zu, pid: %u\n",
			 static_cast<unsigned long long>(in.unique), opcodeName(in.opcode), static_cast<int>(in.opcode),
			 static_cast<unsigned long long>(in.nodeid), static_cast<size_t>(buf->size), in.pid);

	// A request must be exactly as long as its header says and as the
	// channel delivered. Anything else means the framing is lost: what
	// follows cannot be trusted to start a request, and a silently dropped
	// tail would leave the peer waiting for ever. The session ends, so the
	// peer fails what it still waits for.
	if (in.len != buf->size) {
		fuse_log(FUSE_LOG_ERR, "fuse: request of %u bytes in a message of %llu bytes\n", in.len,
			 static_cast<unsigned long long>(buf->size));
		int none = 0;
		se->error.compare_exchange_strong(none, -EPROTO);
		sessionExit(se);
		return;
	}

	fuse_request *req = allocRequest(se, ch);
	if (!req) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate request\n");
		replyWithoutRequest(se, ch, in.unique, -ENOMEM);
		return;
	}
	req->unique = in.unique;
	req->ctx.uid = in.uid;
	req->ctx.gid = in.gid;
	req->ctx.pid = static_cast<pid_t>(in.pid);

	if (int err = gate(se, in)) {
		replyErrorRaw(req, err);
		return;
	}
	if (in.opcode != FUSE_INTERRUPT && !se->conn().no_interrupt)
		registerRequest(req);

	if (fromDescriptor && in.len > kHeaderCopy &&
	    !(in.opcode == FUSE_WRITE && se->op.write_buf)) {
		MallocPtr whole(static_cast<char *>(std::malloc(in.len)), &std::free);
		if (!whole) {
			replyErrorRaw(req, ENOMEM);
			return;
		}
		std::memcpy(whole.get(), copy.get(), kHeaderCopy);
		const size_t rest = in.len - kHeaderCopy;
		ssize_t res = copyFromDescriptor(*buf, kHeaderCopy, whole.get() + kHeaderCopy, rest);
		if (res < 0) {
			replyErrorRaw(req, static_cast<int>(-res));
			return;
		}
		if (static_cast<size_t>(res) < rest) {
			replyErrorRaw(req, 1);
			return;
		}
		copy = std::move(whole);
		msg = copy.get();
		available = in.len;
	}

	// data left in a descriptor is reached through body.received()
	const size_t bodySize = (in.len < available ? in.len : available) - sizeof(fuse_in_header);
	const RequestBody body(msg + sizeof(fuse_in_header), bodySize, buf);
	opcodeRow(in.opcode)->handler(req, in.nodeid, body);
}

} // namespace orvelfs3

extern "C" {

void fuse_session_process_buf(struct fuse_lowlevel_session *se, const struct fuse_data_buf *buf)
{
	orvelfs3::sessionProcess(se, buf, nullptr);
}

void fuse_session_process_buf_internal(struct fuse_lowlevel_session *se, const struct fuse_data_buf *buf,
				       struct fuse_channel *ch)
{
	orvelfs3::sessionProcess(se, buf, ch);
}

} // extern "C"
