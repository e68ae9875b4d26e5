// Giving a session its channel and taking the mounted volume away again.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Mount.h"
#include "Session.h"
#include "SocketIo.h"
#include "diskarbitration/Disk.h"

namespace orvelfs3 {

// Shared by a session and the wait for its mount program's status, so that
// neither outlives what it needs: the wait ends when the session goes.
struct MountContext {
	std::mutex lock;
	std::condition_variable settled;
	fuse_lowlevel_session *se = nullptr; // null once the session is gone
	std::string mountpoint;
	support::UniqueFd cancel;        // readable once the session is gone
	support::UniqueFd pendingStatus; // the socket, until its wait starts
	bool known = false;              // the status arrived, or the wait was given up
	int status = -1;
	bool counted = false;            // among the process's pending mounts
	xpc::Environment services;       // those the mount program used
};

namespace {

// Descriptors 0 to 2 must exist before a channel descriptor is taken, or
// the channel could become someone's standard output.
void reserveStandardDescriptors()
{
	for (;;) {
		const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
		if (fd == -1)
			return;
		if (fd > 2) {
			close(fd);
			return;
		}
		// 0, 1 or 2 stays open, without CLOEXEC, as a standard descriptor
		fcntl(fd, F_SETFD, 0);
	}
}

// A failed status ends the session with an error, so its loop (and a main
// built on it) returns a failure rather than serving an unmounted volume.
// Records the outcome once; a daemonised process detaches from its starter
// only when its volume is mounted.
void settle(MountContext &ctx, int status)
{
	if (ctx.known)
		return;
	ctx.known = true;
	ctx.status = status;
	ctx.settled.notify_all();
	if (ctx.counted)
		noteMountSettled(status == 0);
}

void onMountStatus(MountContext &ctx, int status)
{
	std::lock_guard guard(ctx.lock);
	fuse_lowlevel_session *se = ctx.se;
	if (!se)
		return;
	if (status != 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: mount failed with error: %d\n", status);
		int none = 0;
		se->error.compare_exchange_strong(none, -EIO);
		sessionExit(se);
		settle(ctx, status);
		return;
	}
	std::unique_ptr<diskarbitration::Disk> disk =
		diskarbitration::Disk::fromVolumePath(ctx.mountpoint, "/proc/self/mountinfo", ctx.services);
	if (disk) {
		std::lock_guard sessionGuard(se->lock);
		se->disk = std::move(disk);
	}
	settle(ctx, 0);
}

// A status the program sent with the descriptor is read at once, where a
// failure still fails the mount. 1: no status yet; 0: mounted; -1: failed.
int takeEarlyStatus(MountContext &ctx, int statusSocket)
{
	int32_t status = 0;
	ssize_t n;
	do {
		n = recv(statusSocket, &status, sizeof(status), MSG_DONTWAIT);
	} while (n == -1 && errno == EINTR);
	if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return 1;
	if (n <= 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: unknown mount status\n");
		status = -1;
	}
	if (status != 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: mount failed with error: %d\n", status);
		return -1;
	}
	onMountStatus(ctx, 0);
	return 0;
}

} // namespace

void startPendingMountStatusWait(fuse_lowlevel_session *se)
{
	if (!se->mount_status_pending.load() || !se->mount_status_pending.exchange(false))
		return;
	std::shared_ptr<MountContext> ctx = se->mount;
	support::UniqueFd socket;
	{
		std::lock_guard guard(ctx->lock);
		socket = std::move(ctx->pendingStatus);
	}
	const int cancelFd = ctx->cancel.get();
	// a mount that takes long says what it waits for, on the terminal that
	// started it (a daemon detaches only once mounted)
	auto slow = [ctx] {
		std::lock_guard guard(ctx->lock);
		if (ctx->known || !ctx->se)
			return;
		if (ctx->se->in_init.load())
			fuse_log(FUSE_LOG_ERR,
				 "fuse: the mount of %s waits for the file system's init to return (Ctrl-C ends the attempt)\n",
				 ctx->mountpoint.c_str());
		else
			fuse_log(FUSE_LOG_ERR, "fuse: the mount of %s waits for the mount program (Ctrl-C ends the attempt)\n",
				 ctx->mountpoint.c_str());
	};
	startMountStatusWait(std::move(socket), cancelFd, [ctx](int status) { onMountStatus(*ctx, status); }, slow);
}

bool endPendingMount(fuse_lowlevel_session *se)
{
	std::shared_ptr<MountContext> ctx = se->mount;
	if (!ctx)
		return false;
	std::lock_guard guard(ctx->lock);
	if (ctx->known)
		return false;
	se->channel_shut = true;
	shutdown(se->fd, SHUT_RDWR);
	return true;
}

void awaitMountStatusAtEnd(fuse_lowlevel_session *se)
{
	// the program reports a failure as soon as the volume's end reaches it
	constexpr auto kBound = std::chrono::seconds(10);
	std::shared_ptr<MountContext> ctx = se->mount;
	if (!ctx)
		return;
	startPendingMountStatusWait(se);
	std::unique_lock guard(ctx->lock);
	ctx->settled.wait_for(guard, kBound, [&] { return ctx->known; });
}

void releaseMount(fuse_lowlevel_session *se)
{
	if (!se->mount)
		return;
	std::lock_guard guard(se->mount->lock);
	se->mount->se = nullptr;
	se->mount->pendingStatus.reset();
	const uint64_t one = 1;
	[[maybe_unused]] ssize_t n = write(se->mount->cancel.get(), &one, sizeof(one));
	settle(*se->mount, -1);
}

int mountStatus(fuse_lowlevel_session *se, bool wait)
{
	std::shared_ptr<MountContext> ctx = se->mount;
	if (!ctx)
		return 0; // no mount program, or it answered with the descriptor
	if (wait)
		startPendingMountStatusWait(se);
	std::unique_lock guard(ctx->lock);
	if (wait)
		ctx->settled.wait(guard, [&] { return ctx->known; });
	if (!ctx->known)
		return 1;
	return ctx->status == 0 ? 0 : -1;
}

int unmountSession(fuse_lowlevel_session *se)
{
	std::unique_ptr<diskarbitration::Disk> disk;
	{
		std::lock_guard guard(se->lock);
		disk = std::move(se->disk);
	}
	if (!disk)
		return 0;
	// A dead mount stays until it is unmounted, as one whose file system died
	// does: detached, it would let whoever still writes by its path write into
	// the directory underneath.
	if (se->connection_lost.load()) {
		fuse_log(FUSE_LOG_ERR, "fuse: the connection to %s was lost: it stays mounted, dead, until it is unmounted\n",
			 disk->volumePath().c_str());
		return 0;
	}
	const int err =
		fuse_darwin_unmount(disk.get(), se->exited.load() ? diskarbitration::kUnmountOptionForce : 0, se->fd);
	if (err != 0) {
		std::lock_guard guard(se->lock);
		if (!se->disk)
			se->disk = std::move(disk);
	}
	return err;
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

int fuse_session_mount(struct fuse_lowlevel_session *se, const char *mountpoint)
{
	if (!mountpoint) {
		fuse_log(FUSE_LOG_ERR, "Invalid null-ptr mountpoint!\n");
		return -1;
	}
	std::shared_ptr<MountContext> ctx;
	try {
		ctx = std::make_shared<MountContext>();
		ctx->mountpoint = mountpoint;
	} catch (const std::bad_alloc &) {
		fuse_log(FUSE_LOG_ERR, "Failed to allocate memory for mountpoint. Error: %s\n", strerror(ENOMEM));
		return -1;
	}
	reserveStandardDescriptors();

	std::unique_ptr<fuse_custom_io_ops> io;
	fuse_custom_io_ctx *ioCtx = nullptr;
	if (fuse_darwin_custom_io(se->mount_opts, io, ioCtx) == -1) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to setup custom io\n");
		return -1;
	}
	if (io) {
		se->io = std::move(io);
		setCustomIoContext(se, ioCtx);
	}

	const int fd = fuse_mnt_parse_fuse_fd(mountpoint);
	if (fd != -1) {
		if (fcntl(fd, F_GETFD) == -1) {
			fuse_log(FUSE_LOG_ERR, "fuse: Invalid file descriptor /dev/fd/%u\n", static_cast<unsigned>(fd));
			return -1;
		}
		se->fd = fd;
		return 0;
	}

	// The module's requests name no caller, so the gate that would keep users other than
	// root out cannot tell them apart: a volume asked to admit root alone would admit all.
	if (se->allow_root) {
		fuse_log(FUSE_LOG_ERR, "fuse: allow_root is not supported: the volume's requests do not say who "
				       "makes them, so it cannot be enforced\n");
		return -1;
	}
	ctx->se = se;
	ctx->cancel.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
	if (!ctx->cancel) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate mount context\n");
		return -1;
	}
	try {
		ctx->services = fuse_darwin_mount_services();
	} catch (const std::bad_alloc &) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate mount context\n");
		return -1;
	}
	support::UniqueFd status;
	support::UniqueFd channel(fuse_darwin_mount(mountpoint, se->mount_opts, &status));
	if (!channel)
		return -1;
	const int early = takeEarlyStatus(*ctx, status.get());
	if (early == -1) {
		ctx->se = nullptr;
		return -1;
	}
	if (early == 1) {
		ctx->pendingStatus = std::move(status);
		releaseMount(se); // a session mounted before gives its wait up
		noteMountPending(ctx->pendingStatus.get());
		ctx->counted = true;
		se->mount = ctx;
		se->mount_status_pending = true;
	}
	se->fd = channel.release();
	return 0;
}

void fuse_session_unmount(struct fuse_lowlevel_session *se)
{
	unmountSession(se);
}

} // extern "C"
