// Character-device sessions: a device's operations wrapped into an ordinary
// low-level session that starts with CUSE_INIT.
#include "orvelfs3/cuse_lowlevel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "Handlers.h"
#include "Reply.h"
#include "Request.h"
#include "Session.h"
#include "ZVChannel/fuse_wire.h"
#include "orvelfs3/fuse_log.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3 {

// What a device session needs beyond an ordinary one. cuse_lowlevel_new fills it and hands it to
// the session; doCuseInit and the wrappers below read it from there.
struct CuseData {
	cuse_node_operations ops{};
	uint32_t max_read = 131072;
	uint32_t dev_major = 0;
	uint32_t dev_minor = 0;
	uint32_t flags = 0;
	std::string dev_info; // every description string with its NUL
};

// The delete belongs where CuseData is a complete type, so holders of the pointer need not know
// its layout.
void CuseDataDeleter::operator()(CuseData *data) const
{
	delete data;
}

namespace {

constexpr uint32_t kCuseMinor = 40;
constexpr size_t kMinBufferSize = 8192;
// Smaller than kMinBufferSize, so subtracting it from a buffer size raised to that minimum cannot
// wrap below zero.
constexpr size_t kBufferHeadroom = 4096;

// Requires a session whose cuse_data is set.
const cuse_node_operations &deviceOps(fuse_req_t req)
{
	return req->se->cuse_data->ops;
}

// This and the following wrappers drop the inode number, which a single device has no use for, and
// forward the rest. They call without a null check because cuse_lowlevel_new installs a wrapper
// only when the device has that operation.
void cuseOpen(fuse_req_t req, fuse_ino_t, fuse_open_info *fi)
{
	deviceOps(req).open(req, fi);
}

void cuseRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_open_info *fi)
{
	deviceOps(req).read(req, size, off, fi);
}

void cuseWrite(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, fuse_open_info *fi)
{
	deviceOps(req).write(req, buf, size, off, fi);
}

void cuseFlush(fuse_req_t req, fuse_ino_t, fuse_open_info *fi)
{
	deviceOps(req).flush(req, fi);
}

void cuseRelease(fuse_req_t req, fuse_ino_t, fuse_open_info *fi)
{
	deviceOps(req).release(req, fi);
}

void cuseFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_open_info *fi)
{
	deviceOps(req).fsync(req, datasync, fi);
}

void cuseIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *arg, fuse_open_info *fi, unsigned int flags,
	       const void *in_buf, size_t in_bufsz, size_t out_bufsz)
{
	deviceOps(req).ioctl(req, cmd, arg, fi, flags, in_buf, in_bufsz, out_bufsz);
}

void cusePoll(fuse_req_t req, fuse_ino_t, fuse_open_info *fi, fuse_poll_handle *ph)
{
	deviceOps(req).poll(req, fi, ph);
}

// Owns a parsed argument vector until the end of set-up.
struct ArgsGuard {
	fuse_arg_vector args;
	~ArgsGuard() { fuse_opt_free_args(&args); }
};

// fuse_parse_cmdline_312 adds a subtype taken from the program name, such as "-osubtype=clock" for
// /usr/bin/clock. A device has no file system type, so the option is discarded before the session
// parses what remains.
const fuse_opt_template kCuseOptions[] = {
	FUSE_OPT_KEY("subtype=", FUSE_OPT_KEY_DISCARD),
	FUSE_OPT_END,
};

} // namespace

// Answers the first request of a device session: records the peer's version, limits max_write,
// runs the device's init and then sends the device numbers and description strings.
void doCuseInit(fuse_request *req, uint64_t, const RequestBody &body)
{
	fuse_lowlevel_session *se = req->se;
	CuseData *cd = se->cuse_data.get();
	const auto in = body.record<cuse_init_in>();
	// A session without device data or a body too short for the record cannot be initialised.
	if (!cd || !in)
		return void(replyErrorRaw(req, EIO));

	if (se->debug) {
		fuse_log(FUSE_LOG_DEBUG, "CUSE_INIT: %u.%u\n", in->major, in->minor);
		fuse_log(FUSE_LOG_DEBUG, "flags=0x%08x\n", in->flags);
	}
	fuse_conn_caps &conn = se->conn();
	conn.proto_major = in->major;
	conn.proto_minor = in->minor;
	// No capabilities are offered here, so init sees both sets empty.
	conn.capable_ext = 0;
	conn.want_ext = 0;
	if (in->major < 7) {
		fuse_log(FUSE_LOG_ERR, "cuse: unsupported protocol version: %u.%u\n", in->major, in->minor);
		return void(replyErrorRaw(req, EPROTO));
	}

	size_t bufsize = se->bufsize.load();
	if (bufsize < kMinBufferSize) {
		fuse_log(FUSE_LOG_ERR, "cuse: warning: buffer size too small: %zu\n", bufsize);
		bufsize = kMinBufferSize;
	}
	// Leaves headroom in the buffer beside the data: a buffer of 8192 bytes permits writes of at
	// most 4096.
	if (conn.max_write > bufsize - kBufferHeadroom)
		conn.max_write = static_cast<uint32_t>(bufsize - kBufferHeadroom);

	se->got_init = 1;
	// init may still change conn.max_write, so the reply is filled in only afterwards.
	if (cd->ops.init)
		cd->ops.init(se->userdata, &conn);

	cuse_init_out out{};
	out.major = FUSE_KERNEL_VERSION;
	out.minor = kCuseMinor;
	out.flags = cd->flags;
	out.max_read = cd->max_read;
	out.max_write = conn.max_write;
	out.dev_major = cd->dev_major;
	out.dev_minor = cd->dev_minor;
	if (se->debug) {
		fuse_log(FUSE_LOG_DEBUG, "   CUSE_INIT: %u.%u\n", out.major, out.minor);
		fuse_log(FUSE_LOG_DEBUG, "   flags=0x%08x\n", out.flags);
		fuse_log(FUSE_LOG_DEBUG, "   max_read=0x%08x\n", out.max_read);
		fuse_log(FUSE_LOG_DEBUG, "   max_write=0x%08x\n", out.max_write);
		fuse_log(FUSE_LOG_DEBUG, "   dev_major=%u\n", out.dev_major);
		fuse_log(FUSE_LOG_DEBUG, "   dev_minor=%u\n", out.dev_minor);
		fuse_log(FUSE_LOG_DEBUG, "   dev_info: %.*s\n", static_cast<int>(cd->dev_info.size()),
			 cd->dev_info.data());
	}
	// The first slot is left empty for the reply header.
	struct iovec iov[3] = {
		{nullptr, 0},
		{&out, sizeof(out)},
		{cd->dev_info.data(), cd->dev_info.size()},
	};
	// The count of 2 leaves out the description slot when there are no strings.
	sendReply(req, 0, iov, cd->dev_info.empty() ? 2 : 3);
	// init_done must follow the reply, as it signals that the answer has gone out. The request is
	// not freed by sendReply, so that is done last.
	if (cd->ops.init_done)
		cd->ops.init_done(se->userdata);
	freeRequest(req);
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

// Checks and copies the device description, then builds an ordinary session whose operations lead
// to the wrappers above. The strings and the operation table are copied, so the caller's originals
// need not outlive the call.
fuse_lowlevel_session *cuse_lowlevel_new(fuse_arg_vector *args, const cuse_info *ci, const cuse_node_operations *clop,
					 void *userdata)
{
	if (!ci || !clop || (ci->dev_info_argc && !ci->dev_info_argv))
		return nullptr;
	size_t len = 0;
	// Each string counts with its terminator: "DEVNAME=foo" takes 12 bytes.
	for (uint32_t i = 0; i < ci->dev_info_argc; i++)
		len += std::strlen(ci->dev_info_argv[i]) + 1;
	if (len > CUSE_DEV_INFO_MAX) {
		fuse_log(FUSE_LOG_ERR, "cuse: dev_info (%zu) too large, limit=%u\n", len, CUSE_DEV_INFO_MAX);
		return nullptr;
	}
	std::unique_ptr<CuseData, CuseDataDeleter> cd(new (std::nothrow) CuseData);
	if (!cd) {
		fuse_log(FUSE_LOG_ERR, "cuse: failed to allocate cuse_data\n");
		return nullptr;
	}
	try {
		cd->dev_info.reserve(len);
		// The extra byte copies the terminating NUL too, which is what separates the strings in
		// the reply.
		for (uint32_t i = 0; i < ci->dev_info_argc; i++)
			cd->dev_info.append(ci->dev_info_argv[i], std::strlen(ci->dev_info_argv[i]) + 1);
	} catch (const std::bad_alloc &) {
		fuse_log(FUSE_LOG_ERR, "cuse: failed to allocate cuse_data\n");
		return nullptr;
	}
	cd->ops = *clop;
	cd->dev_major = ci->dev_major;
	cd->dev_minor = ci->dev_minor;
	cd->flags = ci->flags;

	// init and destroy have the same form in both tables and pass straight through. An operation
	// the device lacks stays null, so the session sees it as absent.
	fuse_node_operations lop{};
	lop.init = clop->init;
	lop.destroy = clop->destroy;
	lop.open = clop->open ? cuseOpen : nullptr;
	lop.read = clop->read ? cuseRead : nullptr;
	lop.write = clop->write ? cuseWrite : nullptr;
	lop.flush = clop->flush ? cuseFlush : nullptr;
	lop.release = clop->release ? cuseRelease : nullptr;
	lop.fsync = clop->fsync ? cuseFsync : nullptr;
	lop.ioctl = clop->ioctl ? cuseIoctl : nullptr;
	lop.poll = clop->poll ? cusePoll : nullptr;

	const fuse_version_record version{3, 17, 4, 0};
	fuse_lowlevel_session *se = fuse_session_new_versioned(args, &lop, sizeof(lop), &version, userdata);
	// If no session was made, cd still owns the data and frees it on return.
	if (se)
		se->cuse_data = std::move(cd);
	return se;
}

// Parses the command line, creates the session, opens the device, installs signal handlers and
// goes to the background, in that order. Each failure undoes the steps already taken and returns
// null.
fuse_lowlevel_session *cuse_lowlevel_setup(int argc, char *argv[], const cuse_info *ci,
					   const cuse_node_operations *clop, int *multithreaded, void *userdata)
{
	ArgsGuard guard{FUSE_ARGS_INIT(argc, argv)};
	fuse_cmdline_settings opts{};
	if (fuse_parse_cmdline_312(&guard.args, &opts) == -1)
		return nullptr;
	// Parsing may have allocated a mount point, which a device does not use.
	std::free(opts.mountpoint);
	if (multithreaded)
		*multithreaded = !opts.single_thread;
	if (fuse_opt_parse(&guard.args, nullptr, kCuseOptions, nullptr) == -1)
		return nullptr;

	// descriptors 0-2 must exist, so that the device never lands on one
	int fd;
	// open returns the lowest free number. If only 2 is closed, the first pass fills it and the
	// second gets 3, which is closed again and ends the loop. A failed open ends it as well.
	do {
		fd = open("/dev/null", O_RDWR);
		if (fd > 2)
			close(fd);
	} while (fd >= 0 && fd <= 2);

	fuse_lowlevel_session *se = cuse_lowlevel_new(&guard.args, ci, clop, userdata);
	if (!se)
		return nullptr;

	const char *devname = "/dev/cuse";
	fd = open(devname, O_RDWR | O_CLOEXEC);
	if (fd == -1) {
		// Saved at once, because logging may change errno.
		const int err = errno;
		if (err == ENODEV || err == ENOENT)
			fuse_log(FUSE_LOG_ERR, "cuse: device not found, try 'modprobe cuse' first\n");
		else
			fuse_log(FUSE_LOG_ERR, "cuse: failed to open %s: %s\n", devname, strerror(err));
		fuse_session_destroy(se);
		return nullptr;
	}
	se->fd = fd;

	if (fuse_set_signal_handlers(se) == -1) {
		fuse_session_destroy(se);
		return nullptr;
	}
	// Left until last, so that earlier failures can still be reported on the terminal.
	if (fuse_daemonize(opts.foreground) == -1) {
		// The handlers refer to the session, so they go before it is destroyed; teardown keeps the
		// same order.
		fuse_remove_signal_handlers(se);
		fuse_session_destroy(se);
		return nullptr;
	}
	return se;
}

void cuse_lowlevel_teardown(fuse_lowlevel_session *se)
{
	fuse_remove_signal_handlers(se);
	fuse_session_destroy(se);
}

int cuse_lowlevel_main(int argc, char *argv[], const cuse_info *ci, const cuse_node_operations *clop,
		       int multithreaded, void *userdata)
{
	// the command line's -s overrides the caller's choice
	fuse_lowlevel_session *se = cuse_lowlevel_setup(argc, argv, ci, clop, &multithreaded, userdata);
	// Setup has already released everything it took, so no teardown is due here.
	if (!se)
		return 1;
	int res;
	if (multithreaded) {
		fuse_loop_settings *settings = fuse_loop_cfg_create();
		// A failed allocation becomes a negative result, so the session is still torn down below
		// and the exit status is 1.
		res = settings ? fuse_session_loop_mt_312(se, settings) : -ENOMEM;
		fuse_loop_cfg_destroy(settings);
	} else {
		res = fuse_session_loop(se);
	}
	cuse_lowlevel_teardown(se);
	// Only a negative loop result counts as failure; zero and positive values both give exit
	// status 0.
	return res < 0 ? 1 : 0;
}

} // extern "C"
