// Custom I/O for a stream socket: a stream has no message boundaries, so
// each read returns exactly one request (header first, then the length it
// announces) and each reply goes out in one vectored write. Each direction
// is serial, so requests and replies never interleave.
#include "SocketIo.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Alloc.h"
#include "Session.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

struct SocketIoContext {
	std::once_flag sized;
	std::mutex writeQueue; // "fuse_socket_io_write"
	std::mutex readQueue;  // "fuse_socket_io_read"
	fuse_in_header cached{}; // a header whose request did not fit; empty while len is 0
};

// A cancelled worker must not leave a queue in the middle of a request.
class CancellationOff {
public:
	CancellationOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
	~CancellationOff() { pthread_setcancelstate(previous_, nullptr); }
	CancellationOff(const CancellationOff &) = delete;
	CancellationOff &operator=(const CancellationOff &) = delete;

private:
	int previous_ = PTHREAD_CANCEL_ENABLE;
};

// A 1 MiB reply or request should pass in one go: with the default buffers
// every large message takes several wake-ups of both ends. Raising past the
// system's limit needs privilege; without it the limit is what we get.
constexpr int kSocketBufferBytes = 4 << 20;

void sizeSocketBuffers(int fd)
{
	for (auto [forced, plain] : {std::pair{SO_SNDBUFFORCE, SO_SNDBUF}, std::pair{SO_RCVBUFFORCE, SO_RCVBUF}}) {
		int size = kSocketBufferBytes;
		if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof(size)) != 0)
			setsockopt(fd, SOL_SOCKET, plain, &size, sizeof(size));
	}
}

// Reads exactly size bytes; 0, or the errno that ended it (ENODEV for the
// end of the stream).
int receiveExactly(int fd, char *buf, size_t size)
{
	size_t got = 0;
	while (got < size) {
		const ssize_t n = read(fd, buf + got, size - got);
		if (n > 0) {
			got += static_cast<size_t>(n);
			continue;
		}
		if (n == 0)
			return ENODEV;
		const int err = errno;
		if (err == EINTR)
			continue;
		if (err == EAGAIN) {
			pollfd readable{fd, POLLIN, 0};
			poll(&readable, 1, -1);
			continue;
		}
		if (err == ECONNRESET || err == ENODEV)
			return ENODEV;
		fuse_log(FUSE_LOG_ERR, "fuse: reading socket: %s\n", strerror(err));
		return err;
	}
	return 0;
}

ssize_t readRequest(SocketIoContext &ctx, int fd, char *buf, size_t size, int &err)
{
	fuse_in_header header;
	if (ctx.cached.len != 0) {
		if (size < ctx.cached.len) {
			err = EINVAL;
			return -1;
		}
		fuse_log(FUSE_LOG_INFO, "fuse: Use cached header\n");
		header = ctx.cached;
		ctx.cached = fuse_in_header{};
		std::memcpy(buf, &header, sizeof(header));
	} else {
		if ((err = receiveExactly(fd, buf, sizeof(header))) != 0)
			return -1;
		std::memcpy(&header, buf, sizeof(header));
	}
	// a length that does not even cover its header cannot be framed: the
	// stream is lost from here on
	if (header.len < sizeof(header)) {
		fuse_log(FUSE_LOG_ERR, "fuse: bad request length %u on socket\n", header.len);
		err = EPROTO;
		return -1;
	}
	if (size < header.len) {
		ctx.cached = header;
		err = EINVAL;
		return -1;
	}
	if (header.len > sizeof(header) &&
	    (err = receiveExactly(fd, buf + sizeof(header), header.len - sizeof(header))) != 0)
		return -1;
	return static_cast<ssize_t>(header.len);
}

ssize_t socketRead(int fd, void *buf, size_t size, void *userdata)
{
	if (size < sizeof(fuse_in_header)) {
		errno = EINVAL;
		return -1;
	}
	auto &ctx = *static_cast<SocketIoContext *>(userdata);
	CancellationOff off;
	std::call_once(ctx.sized, sizeSocketBuffers, fd);
	int err = 0;
	ssize_t res;
	{
		std::lock_guard queue(ctx.readQueue);
		res = readRequest(ctx, fd, static_cast<char *>(buf), size, err);
	}
	errno = err;
	return res;
}

ssize_t socketWritev(int fd, struct iovec *iov, int count, void *userdata)
{
	auto &ctx = *static_cast<SocketIoContext *>(userdata);
	CancellationOff off;
	std::call_once(ctx.sized, sizeSocketBuffers, fd);
	ssize_t res;
	int err = 0;
	{
		std::lock_guard queue(ctx.writeQueue);
		msghdr msg{};
		msg.msg_iov = iov;
		msg.msg_iovlen = static_cast<size_t>(count);
		// a peer gone away is an error to report, not a signal to die of
		res = sendmsg(fd, &msg, MSG_NOSIGNAL);
		if (res == -1 && errno == ENOTSOCK)
			res = writev(fd, iov, count);
		if (res == -1)
			err = errno;
	}
	errno = err;
	return res;
}

void destroyContext(void *userdata)
{
	std::unique_ptr<SocketIoContext> owned(static_cast<SocketIoContext *>(userdata));
}

} // namespace

int fuse_darwin_custom_io(const fuse_mount_options &opts, std::unique_ptr<fuse_custom_io_ops> &io,
			  fuse_custom_io_ctx *&ctx)
{
	io.reset();
	ctx = nullptr;
	if (!opts.fskitBackend())
		return 0;
	std::unique_ptr<fuse_custom_io_ops> ops(fuse_socket_io_new());
	fuse_custom_io_ctx *created = fuse_socket_io_ctx_new();
	if (!ops || !created) {
		fuse_custom_io_ctx_destroy(created);
		return -1;
	}
	io = std::move(ops);
	ctx = created;
	return 0;
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

struct fuse_custom_io_ops *fuse_socket_io_new(void)
{
	std::unique_ptr<fuse_custom_io_ops> ops = tryMake<fuse_custom_io_ops>();
	if (ops) {
		ops->writev = socketWritev;
		ops->read = socketRead;
	}
	return ops.release();
}

void fuse_socket_io_destroy(struct fuse_custom_io_ops *io)
{
	std::unique_ptr<fuse_custom_io_ops> owned(io);
}

struct fuse_custom_io_ctx *fuse_socket_io_ctx_new(void)
{
	std::unique_ptr<SocketIoContext> ctx = tryMake<SocketIoContext>();
	if (!ctx)
		return nullptr;
	fuse_custom_io_ctx *wrapped = fuse_custom_io_ctx_new(ctx.get(), destroyContext);
	if (wrapped)
		ctx.release();
	return wrapped;
}

} // extern "C"
