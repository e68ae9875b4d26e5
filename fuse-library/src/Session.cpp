// Creating, receiving on and destroying a low-level session.
#include "Session.h"

#include <cstddef>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <poll.h>
#include <sys/eventfd.h>

#include "Alloc.h"
#include "MountOptions.h"
#include "diskarbitration/Disk.h"
#include "Channel.h"
#include "FatalError.h"
#include "PageSize.h"
#include "ReceiveWaiter.h"
#include "Reply.h"
#include "Request.h"
#include "ZVChannel/fuse_wire.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3 {

namespace {

constexpr size_t kOpTableSize = sizeof(fuse_node_operations);
constexpr size_t kCustomIoSize = sizeof(fuse_custom_io_ops);
constexpr size_t kCustomIoOldSize = 32;

struct SessionOptions {
	int32_t debug = 0;
	int32_t allow_root = 0;
};

const fuse_opt_template kSessionTable[] = {
	{"debug", offsetof(SessionOptions, debug), 1},
	{"-d", offsetof(SessionOptions, debug), 1},
	{"--debug", offsetof(SessionOptions, debug), 1},
	{"allow_root", offsetof(SessionOptions, allow_root), 1},
	FUSE_OPT_END,
};

// The session's own options, then the mount options; anything else stays
// in args for the caller to report. 0 or -1.
int takeOptions(fuse_lowlevel_session &se, fuse_arg_vector *args)
{
	SessionOptions opts;
	if (fuse_opt_parse(args, &opts, kSessionTable, nullptr) == -1)
		return -1;
	se.debug = opts.debug;
	se.allow_root = opts.allow_root;
	// root access needs the mount to admit other users in the first place
	if (se.allow_root && fuse_opt_add_arg(args, "-oallow_other") == -1)
		return -1;
	return parse_mount_opts(args, se.mount_opts);
}

void destroySession(fuse_lowlevel_session *se)
{
	std::unique_ptr<fuse_lowlevel_session> owned(se);
	if (se->ctr != 0)
		fatalError("session destroyed while still referenced");
	releaseMount(se);
	se->disk.reset();
	// INTERRUPTs still waiting for a target that never came
	while (!se->interrupts.empty()) {
		auto *intr = static_cast<fuse_request *>(se->interrupts.next);
		unlistRequest(intr);
		destroyRequest(intr);
	}
	while (!se->notify_list.empty()) {
		auto *record = static_cast<RetrieveRecord *>(se->notify_list.next);
		record->unlink();
		std::unique_ptr<RetrieveRecord> freed(record);
	}
	if (se->fd != -1)
		close(se->fd);
	if (se->wake_fd != -1)
		close(se->wake_fd);
	se->io.reset();
	if (se->io_ctx) {
		if (se->io_ctx->destroy)
			se->io_ctx->destroy(se->io_ctx->userdata);
		se->io_ctx.reset();
	}
}

// A page-aligned receive buffer placed so that WRITE data after the header
// and the WRITE record starts on a page boundary.
char *allocReceiveBuffer(size_t size)
{
	const size_t page = pageSize();
	if (size > SIZE_MAX - 2 * page)
		return nullptr;
	const size_t total = (size + page + kWriteHeaderBytes + page - 1) / page * page;
	void *mem = nullptr;
	if (posix_memalign(&mem, page, total) != 0)
		return nullptr;
	return static_cast<char *>(mem) + kReceiveHeadroom();
}

ssize_t readOnce(fuse_lowlevel_session *se, int fd, void *mem, size_t size)
{
	if (se->io)
		return se->io->read(fd, mem, size, customIoUserdata(se));
	return read(fd, mem, size);
}

// Waits until fd has something to read (1), the session exits (0) or a
// signal arrives (-EINTR). A descriptor poll cannot watch is left to the read.
int waitReadable(fuse_lowlevel_session *se, int fd)
{
	// no descriptor: the read reports it
	if (fd < 0)
		return se->exited.load() ? 0 : 1;
	for (;;) {
		pollfd fds[2] = {{fd, POLLIN, 0}, {se->wake_fd, POLLIN, 0}};
		const int n = poll(fds, se->wake_fd == -1 ? 1 : 2, -1);
		if (se->exited.load())
			return 0;
		if (n < 0 && errno == EINTR)
			return -EINTR;
		if (n < 0 || fds[0].revents)
			return 1;
	}
}

// Whether a read of fd would find bytes now; an error is left to the read.
bool readableNow(int fd)
{
	pollfd readable{fd, POLLIN, 0};
	return poll(&readable, 1, 0) != 0;
}

bool isForgetLike(uint32_t opcode)
{
	return opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET;
}

// A request that arrived after the session exited is still answered, so the
// peer does not wait for it forever.
void refuseLateRequest(fuse_lowlevel_session *se, fuse_channel *ch, const void *mem, ssize_t n)
{
	if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
		return;
	fuse_in_header in;
	std::memcpy(&in, mem, sizeof(in));
	if (!isForgetLike(in.opcode))
		replyWithoutRequest(se, ch, in.unique, -ENODEV);
}

// The channel ended. A peer that never ended the volume (no DESTROY) died
// with it, and the mount it served is dead, unless the library shut the
// channel itself.
void endedByPeer(fuse_lowlevel_session *se)
{
	if (!se->got_destroy.load() && !se->channel_shut.load())
		se->connection_lost = true;
	awaitMountStatusAtEnd(se);
	sessionExit(se);
}

} // namespace

void sessionExit(fuse_lowlevel_session *se)
{
	se->exited = 1;
	if (se->wake_fd != -1) {
		const uint64_t one = 1;
		// a full counter still wakes; nothing else can fail on an eventfd
		[[maybe_unused]] ssize_t n = write(se->wake_fd, &one, sizeof(one));
	}
}

fuse_lowlevel_session *sessionOf(fuse_conn_caps *conn)
{
	// conn is the first member of the standard-layout ConnRecord
	return reinterpret_cast<ConnRecord *>(conn)->se;
}

void *customIoUserdata(fuse_lowlevel_session *se)
{
	return se->io_ctx ? se->io_ctx->userdata : se->userdata;
}

void setCustomIoContext(fuse_lowlevel_session *se, fuse_custom_io_ctx *ctx)
{
	se->io_ctx.reset(ctx);
}

int sessionReceive(fuse_lowlevel_session *se, fuse_data_buf *buf, fuse_channel *ch, bool internal,
		   ReceiveWaiter *waiter)
{
	startPendingMountStatusWait(se);
	const size_t bufsize = se->bufsize.load();
	if (internal && !se->got_init.load())
		se->buf_reallocable = true;
	if (!buf->mem) {
		if (internal) {
			buf->mem = allocReceiveBuffer(bufsize);
		} else {
			buf->mem = std::malloc(bufsize);
		}
		if (!buf->mem) {
			fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate read buffer\n");
			return -ENOMEM;
		}
		buf->mem_size = bufsize;
	}
	const int fd = ch ? ch->fd : se->fd;
	std::unique_lock reading(ch ? ch->recv_lock : se->recv_lock, std::defer_lock);
	if (!waiter)
		reading.lock();
	bool retry = false; // the read after a buffer grew stays under the lock
	for (;;) {
		if (waiter && !retry) {
			if (reading.owns_lock())
				reading.unlock();
			if (const int ready = waiter->wait(se); ready <= 0)
				return ready;
			reading.lock();
			// another worker woken by the same bytes may have read them
			if (!readableNow(fd))
				continue;
		} else if (const int ready = waitReadable(se, fd); ready <= 0) {
			return ready;
		}
		retry = false;
		// a caller's own buffer (mem_size 0) holds size bytes and no more
		const size_t room = buf->mem_size ? buf->mem_size : buf->size;
		ssize_t n = readOnce(se, fd, buf->mem, room);
		const int err = errno;
		if (se->exited.load()) {
			refuseLateRequest(se, ch, buf->mem, n);
			return 0;
		}
		if (n == 0) {
			// the peer closed the socket: the end of the session, as ENODEV
			endedByPeer(se);
			return 0;
		}
		if (n < 0) {
			if (err == ENOENT)
				continue;
			if (err == EINTR || err == EAGAIN)
				return -err;
			if (err == ENODEV) {
				endedByPeer(se);
				return 0;
			}
			// the peer sent more than the buffer after INIT raised bufsize
			// only a buffer the library allocated (its size recorded) is replaced
			if (internal && err == EINVAL && buf->mem_size && buf->mem_size < se->bufsize.load()) {
				const size_t grown = se->bufsize.load();
				char *mem = allocReceiveBuffer(grown);
				if (!mem) {
					fuse_log(FUSE_LOG_ERR, "fuse: failed to (re)allocate read buffer\n");
					return -ENOMEM;
				}
				fuse_buf_free(buf);
				buf->mem = mem;
				buf->mem_size = grown;
				retry = true;
				continue;
			}
			fprintf(stderr, "fuse: reading device: %s\n", strerror(err));
			return -err;
		}
		if (static_cast<size_t>(n) < sizeof(fuse_in_header)) {
			fuse_log(FUSE_LOG_ERR, "short read on fuse device\n");
			return -EIO;
		}
		buf->size = static_cast<uint64_t>(n);
		return static_cast<int>(n);
	}
}

} // namespace orvelfs3

// Out of line, where the disk's type is complete.
fuse_lowlevel_session::fuse_lowlevel_session() = default;
fuse_lowlevel_session::~fuse_lowlevel_session() = default;

using namespace orvelfs3;

extern "C" {

struct fuse_lowlevel_session *fuse_session_new_versioned(struct fuse_arg_vector *args,
							 const struct fuse_node_operations *op, size_t op_size,
							 const struct fuse_version_record *version, void *userdata)
{
	if (op_size > kOpTableSize) {
		fuse_log(FUSE_LOG_ERR, "fuse: warning: library too old, some operations may not work\n");
		op_size = kOpTableSize;
	}
	if (!args || args->argc == 0 || !args->argv) {
		fuse_log(FUSE_LOG_ERR, "fuse: empty argv passed to fuse_session_new().\n");
		return nullptr;
	}
	std::unique_ptr<fuse_lowlevel_session> se = tryMake<fuse_lowlevel_session>();
	if (!se) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate fuse object\n");
		return nullptr;
	}
	const size_t page = pageSize();
	se->conn_record.se = se.get();
	se->conn().max_write = static_cast<uint32_t>(page * 256);
	se->conn().max_readahead = UINT32_MAX;
	se->bufsize = page * 256 + 4096;

	if (takeOptions(*se, args) == -1) {
		fuse_opt_free_args(args);
		return nullptr;
	}
	// The file system's init starts from the mount option; INIT refuses only a change to it.
	se->conn().max_read = se->mount_opts.max_read;
	if (args->argc > 1) {
		fuse_log(FUSE_LOG_ERR, "fuse: unknown option(s): `");
		for (int i = 1; i < args->argc - 1; i++)
			fuse_log(FUSE_LOG_ERR, "%s ", args->argv[i]);
		fuse_log(FUSE_LOG_ERR, "%s'\n", args->argv[args->argc - 1]);
		fuse_opt_free_args(args);
		return nullptr;
	}
	if (args->argv[0] && args->argv[0][0] == '-')
		fuse_log(FUSE_LOG_ERR, "fuse: warning: argv[0] looks like an option, but will be ignored\n");
	if (se->debug)
		fuse_log(FUSE_LOG_DEBUG, "FUSE library version: %s\n", "3.17.4");

	if (op && op_size)
		std::memcpy(&se->op, op, op_size);
	se->owner = getuid();
	se->userdata = userdata;
	if (version)
		se->version = *version;
	se->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (se->wake_fd == -1) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate fuse object\n");
		return nullptr;
	}
	return se.release();
}

struct fuse_lowlevel_session *fuse_session_new_30(struct fuse_arg_vector *args,
						  const struct fuse_node_operations *op, size_t op_size,
						  void *userdata)
{
	const fuse_version_record none{};
	return fuse_session_new_versioned(args, op, op_size, &none, userdata);
}

struct fuse_lowlevel_session *fuse_session_new(struct fuse_arg_vector *args,
					       const struct fuse_node_operations *op, size_t op_size,
					       void *userdata)
{
	return fuse_session_new_30(args, op, op_size, userdata);
}

int fuse_session_custom_io_317(struct fuse_lowlevel_session *se, const struct fuse_custom_io_ops *io,
			       size_t io_size, int fd)
{
	if (io_size > kCustomIoSize) {
		fuse_log(FUSE_LOG_ERR, "fuse: warning: library too old, some operations may not work\n");
		io_size = kCustomIoSize;
	}
	if (fd < 0) {
		fuse_log(FUSE_LOG_ERR, "Invalid file descriptor value %d passed to fuse_session_custom_io()\n", fd);
		return -EBADF;
	}
	if (!io) {
		fuse_log(FUSE_LOG_ERR, "No custom IO passed to fuse_session_custom_io()\n");
		return -EINVAL;
	}
	// the read and writev slots lie in the first 16 bytes of every form
	if (io_size < 2 * sizeof(void *) || !io->read || !io->writev) {
		fuse_log(FUSE_LOG_ERR,
			 "io passed to fuse_session_custom_io() must implement both io->read() and io->writev\n");
		return -EINVAL;
	}
	std::unique_ptr<fuse_custom_io_ops> copy = tryMake<fuse_custom_io_ops>();
	if (!copy) {
		fuse_log(FUSE_LOG_ERR, "Failed to allocate memory for custom io. Error: %s\n", strerror(ENOMEM));
		return -ENOMEM;
	}
	std::memcpy(copy.get(), io, io_size);
	se->io = std::move(copy);
	se->fd = fd;
	return 0;
}

int fuse_session_custom_io_30(struct fuse_lowlevel_session *se, const struct fuse_custom_io_ops *io, int fd)
{
	return fuse_session_custom_io_317(se, io, kCustomIoOldSize, fd);
}

int fuse_session_custom_io(struct fuse_lowlevel_session *se, const struct fuse_custom_io_ops *io, int fd)
{
	return fuse_session_custom_io_317(se, io, kCustomIoOldSize, fd);
}

struct fuse_custom_io_ctx *fuse_custom_io_ctx_new(void *userdata, void (*destroy)(void *userdata))
{
	std::unique_ptr<fuse_custom_io_ctx> ctx = tryMake<fuse_custom_io_ctx>();
	if (ctx) {
		ctx->userdata = userdata;
		ctx->destroy = destroy;
	}
	return ctx.release();
}

void *fuse_custom_io_ctx_userdata(struct fuse_custom_io_ctx *ctx)
{
	return ctx ? ctx->userdata : nullptr;
}

void fuse_custom_io_ctx_destroy(struct fuse_custom_io_ctx *ctx)
{
	if (!ctx)
		return;
	std::unique_ptr<fuse_custom_io_ctx> owned(ctx);
	if (owned->destroy)
		owned->destroy(owned->userdata);
}

int fuse_session_receive_buf(struct fuse_lowlevel_session *se, struct fuse_data_buf *buf)
{
	return sessionReceive(se, buf, nullptr, false);
}

int fuse_session_receive_buf_internal(struct fuse_lowlevel_session *se, struct fuse_data_buf *buf,
				      struct fuse_channel *ch)
{
	return sessionReceive(se, buf, ch, true);
}

void fuse_session_exit(struct fuse_lowlevel_session *se)
{
	sessionExit(se);
}

int fuse_session_exited(struct fuse_lowlevel_session *se)
{
	return se->exited.load();
}

void fuse_session_reset(struct fuse_lowlevel_session *se)
{
	uint64_t count;
	while (se->wake_fd != -1 && read(se->wake_fd, &count, sizeof(count)) > 0) {
	}
	se->exited = 0;
	se->error = 0;
}

int fuse_session_fd(struct fuse_lowlevel_session *se)
{
	return se->fd;
}

struct fuse_lowlevel_session *fuse_session_get(struct fuse_lowlevel_session *se)
{
	std::lock_guard guard(se->lock);
	if (se->ctr <= 0)
		fatalError("fuse_session_get on a destroyed session");
	se->ctr++;
	return se;
}

void fuse_session_put(struct fuse_lowlevel_session *se)
{
	{
		std::lock_guard guard(se->lock);
		if (--se->ctr > 0)
			return;
	}
	destroySession(se);
}

void fuse_session_destroy(struct fuse_lowlevel_session *se)
{
	if (!se)
		return;
	if (se->got_init.load() && !se->got_destroy.load() && se->op.destroy)
		se->op.destroy(se->userdata);
	fuse_session_put(se);
}

void fuse_lowlevel_version(void)
{
	printf("using FUSE kernel interface version %i.%i\n", 7, 40);
	fuse_mount_version();
}

void fuse_lowlevel_help(void)
{
	printf("    -o allow_other         allow access by all users\n"
	       "    -o allow_root          refused: a volume's requests do not tell root\n"
	       "                           from other users, so it cannot be enforced\n"
	       "    -o backend=fskit       mount through the FSKit services (the default;\n"
	       "                           no other backend is installed)\n"
	       "    -o quiet               the mount program reports only failures\n"
	       "    -o volname=NAME        the volume's name\n");
}

} // extern "C"
