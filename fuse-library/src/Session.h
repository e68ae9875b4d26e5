// The low-level session: channel descriptor or custom I/O, negotiated
// connection, requests in flight and waiting interrupts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ListLink.h"
#include "MountOptions.h"
#include "orvelfs3/fuse_lowlevel.h"

struct fuse_channel;

namespace diskarbitration {
class Disk;
}

namespace orvelfs3 {

struct MountContext;
struct CuseData;

// Defined with the character-device code, which alone knows the record.
struct CuseDataDeleter {
	void operator()(CuseData *data) const;
};

// The connection record as handed to the file system; the owner pointer
// lets the feature-flag functions reach the session's copies of the wants.
struct ConnRecord {
	fuse_conn_caps conn;
	fuse_lowlevel_session *se;
};

struct RetrieveRecord : ListLink {
	uint64_t notify_unique = 0;
	void *cookie = nullptr;
};

} // namespace orvelfs3

struct fuse_custom_io_ctx {
	void *userdata;
	void (*destroy)(void *userdata);
};

struct fuse_lowlevel_session {
	int ctr = 1;
	std::unique_ptr<diskarbitration::Disk> disk; // guarded by lock
	std::atomic<int> exited{0};
	int fd = -1;
	std::unique_ptr<fuse_custom_io_ops> io;
	std::unique_ptr<fuse_custom_io_ctx> io_ctx;
	fuse_mount_options mount_opts;
	int debug = 0;
	int allow_root = 0;
	fuse_node_operations op{};
	std::atomic<int> got_init{0};
	std::atomic<bool> in_init{false}; // the file system's init is running
	std::unique_ptr<orvelfs3::CuseData, orvelfs3::CuseDataDeleter> cuse_data; // character devices only
	void *userdata = nullptr;
	uid_t owner = 0;
	orvelfs3::ConnRecord conn_record{};
	orvelfs3::ListLink requests;
	orvelfs3::ListLink interrupts; // oldest first
	// by unique id, so that an INTERRUPT costs the same however many wait
	std::unordered_multimap<uint64_t, fuse_request *> requestIndex;
	std::unordered_map<uint64_t, fuse_request *> interruptIndex;
	std::mutex lock;
	std::atomic<int> got_destroy{0};
	// the peer went without ending the volume (no DESTROY): its mount is dead
	std::atomic<bool> connection_lost{false};
	// the library shut the channel itself, ending a mount attempt
	std::atomic<bool> channel_shut{false};
	uint64_t notify_ctr = 1;
	orvelfs3::ListLink notify_list;
	std::atomic<uint64_t> bufsize{0};
	std::atomic<int> error{0};
	fuse_version_record version{};
	std::atomic<bool> buf_reallocable{false};
	uint32_t want = 0;
	uint64_t want_ext = 0;
	std::mutex write_lock; // keeps one reply's bytes together on fd
	std::mutex recv_lock;  // one reader of the descriptor at a time
	int wake_fd = -1;      // readable once the session exited
	// the mount program's status still to be waited for (Mount.h); its wait
	// starts with the first receive, so that a daemonising fork before it
	// finds no thread of the library
	std::shared_ptr<orvelfs3::MountContext> mount;
	std::atomic<bool> mount_status_pending{false};

	fuse_lowlevel_session();
	~fuse_lowlevel_session();

	fuse_conn_caps &conn() { return conn_record.conn; }
	bool darwinExtensions() const { return version.darwin_flags & FUSE_DARWIN_FLAG_EXTENSIONS; }

	// The file-system module announces 7.19 and always sends the 16-byte
	// RENAME, SETXATTR and GETXATTR records; other peers get the standard
	// forms.
	bool peerUsesModuleRecords() { return conn().proto_major == 7 && conn().proto_minor == 19; }
};

namespace orvelfs3 {

fuse_lowlevel_session *sessionOf(fuse_conn_caps *conn);

// The user data that custom I/O callbacks receive.
void *customIoUserdata(fuse_lowlevel_session *se);

// Installs the context the mount code creates for custom I/O.
void setCustomIoContext(fuse_lowlevel_session *se, fuse_custom_io_ctx *ctx);

// Marks the session exited and wakes every thread waiting to receive.
void sessionExit(fuse_lowlevel_session *se);

// Starts waiting for the mount program's status, once.
void startPendingMountStatusWait(fuse_lowlevel_session *se);

// Ends the mount status wait of a session that is going away.
void releaseMount(fuse_lowlevel_session *se);

// fuse_session_unmount: 0 once nothing is mounted any more, else the errno
// of the failed unmount (logged), the volume kept for another try.
int unmountSession(fuse_lowlevel_session *se);

// What the mount program said: 0 mounted (or nothing to wait for), -1
// failed or never said, 1 not known yet. With wait, blocks until it is known
// (the program's status or its end).
int mountStatus(fuse_lowlevel_session *se, bool wait);

// The channel ended: a mount whose status is still awaited failed or
// succeeded just now, and the program says which within moments. Waits for
// that (bounded), so that a failed mount ends the session with its error.
void awaitMountStatusAtEnd(fuse_lowlevel_session *se);

// A stop asked for while the mount is still being set up ends the attempt:
// the channel is shut, so the volume's set-up fails at once. False when the
// mount is settled (or there is no mount program to wait for).
bool endPendingMount(fuse_lowlevel_session *se);

// Mounts whose status is still awaited, so that a daemonising process tells
// its starter only once they settle (Daemonize.cpp); the starter shuts its
// copy of statusSocket when the daemon dies, so the program sees it go.
void noteMountPending(int statusSocket);
void noteMountSettled(bool mounted);

// A forked child has none of its parent's threads: the signal thread is
// started again there, on a pipe of its own.
void restartSignalThread();

class ReceiveWaiter;

// Receives one request into buf from ch's descriptor (the session's without
// ch). A worker with a waiter of its own waits on it; without one the reader
// holding the read lock waits for the next request.
int sessionReceive(fuse_lowlevel_session *se, fuse_data_buf *buf, fuse_channel *ch, bool internal,
		   ReceiveWaiter *waiter = nullptr);
void sessionProcess(fuse_lowlevel_session *se, const fuse_data_buf *buf, fuse_channel *ch);

} // namespace orvelfs3

extern "C" {
#pragma GCC visibility push(default)
int fuse_session_receive_buf_internal(struct fuse_lowlevel_session *se, struct fuse_data_buf *buf,
				      struct fuse_channel *ch);
void fuse_session_process_buf_internal(struct fuse_lowlevel_session *se, const struct fuse_data_buf *buf,
				       struct fuse_channel *ch);
#pragma GCC visibility pop
}
