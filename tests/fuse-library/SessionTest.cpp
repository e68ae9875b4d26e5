// Creating sessions, custom I/O, receiving, reference counts and logging.
#include "Request.h"
#include "Session.h"
#include "SessionPeer.h"
#include "support/UniqueFd.h"

namespace orvelfs3::test {
namespace {

fuse_lowlevel_session *newSession(std::vector<std::string> argStrings, size_t opSize = sizeof(fuse_node_operations))
{
	std::vector<char *> argv;
	for (std::string &s : argStrings)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	fuse_arg_vector args{static_cast<int32_t>(argStrings.size()), argv.data(), 0};
	// The operation table is all null pointers, and opSize may differ from the real size to
	// imitate a program built against another table. It lives only until this function returns, so
	// the session must not depend on it later.
	std::vector<char> ops(opSize, 0);
	fuse_lowlevel_session *se = fuse_session_new(&args, reinterpret_cast<fuse_node_operations *>(ops.data()),
						     opSize, nullptr);
	// The parsed arguments may have become a heap copy, which is freed here for a refused session
	// as well as a created one.
	if (args.allocated) {
		for (int i = 0; i < args.argc; i++)
			free(args.argv[i]);
		free(args.argv);
	}
	return se;
}

TEST(SessionNew, RefusesEmptyArgumentsAndUnknownOptions)
{
	LogCapture log;
	fuse_arg_vector empty{0, nullptr, 0};
	fuse_node_operations ops{};
	EXPECT_EQ(fuse_session_new(&empty, &ops, sizeof(ops), nullptr), nullptr);
	EXPECT_NE(log.lines().find("fuse: empty argv passed to fuse_session_new().\n"), std::string::npos);

	// "debug" is a known option and so is missing from the message, while "bogus" and the stray
	// word "extra" are both reported. One unknown option is enough to refuse the session.
	EXPECT_EQ(newSession({"fs", "-o", "debug,bogus", "extra"}), nullptr);
	EXPECT_NE(log.lines().find("fuse: unknown option(s): `-o bogus extra'\n"), std::string::npos) << log.lines();
}

TEST(SessionNew, TakesItsOwnOptionsAndWarns)
{
	LogCapture log;
	// argv[0] is taken as the program name even when it starts with a dash: "-fs" draws a warning,
	// not an error, and is not parsed as an option.
	fuse_lowlevel_session *se = newSession({"-fs", "-d", "-oallow_root,max_read=512"});
	ASSERT_NE(se, nullptr);
	EXPECT_NE(log.lines().find("fuse: warning: argv[0] looks like an option, but will be ignored\n"),
		  std::string::npos);
	EXPECT_NE(log.lines().find("FUSE library version: 3.17.4\n"), std::string::npos);
	// A new session has no descriptor until custom I/O or a mount gives it one.
	EXPECT_EQ(fuse_session_fd(se), -1);
	fuse_session_destroy(se);

	// A table 8 bytes longer than the library's stands for a program that knows more operations.
	// The session is still created, with a warning.
	fuse_lowlevel_session *longTable = newSession({"fs"}, sizeof(fuse_node_operations) + 8);
	ASSERT_NE(longTable, nullptr);
	EXPECT_NE(log.lines().find("fuse: warning: library too old, some operations may not work\n"),
		  std::string::npos);
	fuse_session_destroy(longTable);
}

TEST(SessionCustomIo, ChecksItsArguments)
{
	LogCapture log;
	fuse_lowlevel_session *se = newSession({"fs"});
	ASSERT_NE(se, nullptr);
	const fuse_custom_io_ops good{plainWritev, plainRead, nullptr, nullptr, nullptr};
	const fuse_custom_io_ops noRead{plainWritev, nullptr, nullptr, nullptr, nullptr};
	EXPECT_EQ(fuse_session_custom_io_317(se, &good, sizeof(good), -1), -EBADF);
	// With both arguments bad the descriptor decides: -3 gives -EBADF even though the table is
	// null. The next call passes descriptor 0, which is valid, and so reaches the check of the
	// table.
	EXPECT_EQ(fuse_session_custom_io_317(se, nullptr, sizeof(good), -3), -EBADF);
	EXPECT_EQ(fuse_session_custom_io_317(se, nullptr, sizeof(good), 0), -EINVAL);
	EXPECT_EQ(fuse_session_custom_io_30(se, &noRead, 0), -EINVAL);
	EXPECT_NE(log.lines().find("Invalid file descriptor value -1 passed to fuse_session_custom_io()\n"),
		  std::string::npos);
	EXPECT_NE(log.lines().find("must implement both io->read() and io->writev\n"), std::string::npos);
	// The session closes the descriptor it is given, so it gets a duplicate and standard input
	// stays open for the other tests.
	int fd = dup(STDIN_FILENO);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fuse_session_custom_io(se, &good, fd), 0);
	EXPECT_EQ(fuse_session_fd(se), fd);
	fuse_session_destroy(se); // closes fd
	// fcntl fails on a closed descriptor, which shows that destroying the session closed it.
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

struct ContextProbe {
	int destroyed = 0;
	void *seenByRead = nullptr;
};

ssize_t shortRead(int, void *buf, size_t, void *userdata)
{
	static_cast<ContextProbe *>(userdata)->seenByRead = userdata;
	// A request header takes 40 bytes, so 39 is the longest read that still cannot hold one. The
	// receive call turns it into -EIO.
	std::memset(buf, 0, 39);
	return 39;
}

ssize_t goneRead(int, void *, size_t, void *)
{
	// ENODEV is what a read from the device gives once the file system is unmounted. The session
	// treats it as a normal end: receive returns 0 and the session counts as exited.
	errno = ENODEV;
	return -1;
}

TEST(SessionReceive, ShortReadsAndAVanishedDevice)
{
	LogCapture log;
	const fuse_custom_io_ops shortIo{plainWritev, shortRead, nullptr, nullptr, nullptr};
	ContextProbe probe;
	fuse_lowlevel_session *se = newSession({"fs"});
	ASSERT_NE(se, nullptr);
	// The number is kept because installing other custom I/O replaces the session's descriptor
	// without closing the old one. The test closes it itself further down.
	const int firstFd = dup(STDIN_FILENO);
	ASSERT_EQ(fuse_session_custom_io(se, &shortIo, firstFd), 0);
	// The context's pointer reaches the read function as userdata. Its destructor counts calls, so
	// the last check can tell a missed release from a double one.
	setCustomIoContext(se, fuse_custom_io_ctx_new(&probe, [](void *p) { static_cast<ContextProbe *>(p)->destroyed++; }));
	fuse_data_buf buf{};
	EXPECT_EQ(fuse_session_receive_buf(se, &buf), -EIO);
	EXPECT_NE(log.lines().find("short read on fuse device\n"), std::string::npos);
	EXPECT_EQ(probe.seenByRead, &probe);

	const fuse_custom_io_ops gone{plainWritev, goneRead, nullptr, nullptr, nullptr};
	ASSERT_EQ(fuse_session_custom_io(se, &gone, dup(STDIN_FILENO)), 0);
	close(firstFd);
	EXPECT_EQ(fuse_session_receive_buf(se, &buf), 0);
	EXPECT_TRUE(fuse_session_exited(se));
	// Resetting clears the exited mark, so that a loop could run on the same session again.
	fuse_session_reset(se);
	EXPECT_FALSE(fuse_session_exited(se));
	free(buf.mem);
	fuse_session_destroy(se);
	// Replacing the I/O functions midway did not release the context; that happened once, with the
	// session.
	EXPECT_EQ(probe.destroyed, 1);
}

struct DestroyProbe {
	int destroyed = 0;
};

TEST(SessionLife, DestroyCallsTheFileSystemOnlyAfterInitAndFreesOnLastPut)
{
	DestroyProbe probe;
	fuse_node_operations ops{};
	ops.destroy = [](void *userdata) { static_cast<DestroyProbe *>(userdata)->destroyed++; };
	{
		SessionPeer peer(ops, &probe);
	}
	// This peer never received INIT, so the file system was never started and its destroy must not
	// run.
	EXPECT_EQ(probe.destroyed, 0);
	{
		SessionPeer peer(ops, &probe);
		ASSERT_EQ(peer.init().header.error, 0);
		// Taking a reference returns the same pointer and raises the count to two. The put below
		// lowers it to one, so the session must still be usable until the peer drops the last
		// reference.
		fuse_lowlevel_session *extra = fuse_session_get(peer.session());
		EXPECT_EQ(extra, peer.session());
		fuse_session_put(extra); // the peer's reference still holds it
		EXPECT_EQ(fuse_session_fd(peer.session()) >= 0, true);
	}
	EXPECT_EQ(probe.destroyed, 1);
}

TEST(SessionLife, GetgroupsIsNotImplemented)
{
	SessionPeer peer(fuse_node_operations{});
	fuse_request *req = allocRequest(peer.session(), nullptr);
	gid_t groups[4];
	EXPECT_EQ(fuse_req_getgroups(req, 4, groups), -ENOSYS);
	// No reply is sent; this call just releases the request, which would otherwise leak.
	fuse_reply_none(req);
}

TEST(Log, GoesToTheInstalledFunctionAndBackToStandardError)
{
	{
		LogCapture log;
		fuse_log(FUSE_LOG_ERR, "fuse: %s %d\n", "value", 3);
		EXPECT_EQ(log.lines(), "fuse: value 3\n");
	}
	// The capture above has gone out of scope, which put the default log function back. The 600
	// characters must arrive whole, so that path may not cut a line of this length.
	testing::internal::CaptureStderr();
	std::string longText(600, 'x');
	fuse_log(FUSE_LOG_ERR, "%s\n", longText.c_str());
	EXPECT_EQ(testing::internal::GetCapturedStderr(), longText + "\n");
}

} // namespace
} // namespace orvelfs3::test

namespace orvelfs3::test {
namespace {

TEST(SessionPeerForms, OnlyThe7_19PeerSendsTheModulesRecords)
{
	SessionPeer module(fuse_node_operations{});
	ASSERT_EQ(module.init(7, 19, FUSE_MODULE_INIT_FLAGS).header.error, 0);
	EXPECT_TRUE(module.session()->peerUsesModuleRecords());

	SessionPeer other(fuse_node_operations{});
	// The minor version decides here: 7.40 is a newer protocol than 7.19, and such a peer must not
	// be read as sending the module's records.
	ASSERT_EQ(other.init(7, 40, 0).header.error, 0);
	EXPECT_FALSE(other.session()->peerUsesModuleRecords());
}

// Refuses reads into buffers smaller than a request the peer holds, as a
// device does once INIT raised the write size.
ssize_t demandingRead(int fd, void *buf, size_t size, void *)
{
	if (size < (4u << 20)) {
		// EINVAL is the device's way of saying that the buffer is too small for the waiting
		// request. Nothing has been consumed, so the caller can enlarge its buffer and read again.
		errno = EINVAL;
		return -1;
	}
	return read(fd, buf, size);
}

void raiseMaxWrite(void *, fuse_conn_caps *conn)
{
	conn->max_write = 4u << 20;
}

TEST(SessionReceive, TheLoopsBufferGrowsWhenTheDeviceAsksForMore)
{
	fuse_node_operations ops{};
	ops.init = raiseMaxWrite;
	const fuse_custom_io_ops io{plainWritev, demandingRead, nullptr, nullptr, nullptr};
	SessionPeer peer(ops, nullptr, {}, nullptr, &io);
	fuse_data_buf buf{};

	// INIT still fits the first buffer: the demanding read starts after it
	const fuse_custom_io_ops plain{plainWritev, plainRead, nullptr, nullptr, nullptr};
	// The peer was built with the demanding read, so plain I/O is put in its place for INIT. It
	// gets a duplicate descriptor on the same socket.
	ASSERT_EQ(fuse_session_custom_io(peer.session(), &plain, dup(peer.session()->fd)), 0);
	const fuse_init_in init{7, 19, 0, FUSE_MODULE_INIT_FLAGS};
	peer.send(FUSE_INIT, 1, init);
	const int received = fuse_session_receive_buf_internal(peer.session(), &buf, nullptr);
	ASSERT_GT(received, 0);
	// the loop's buffer sits so that WRITE data after 80 bytes is page aligned
	EXPECT_EQ((reinterpret_cast<uintptr_t>(buf.mem) + 80) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
	fuse_session_process_buf_internal(peer.session(), &buf, nullptr);
	EXPECT_EQ(peer.readReply().as<fuse_init_out>().max_write, 4u << 20);

	// The session lets go of the old descriptor without closing it, so the test closes it after
	// the switch. The duplicate keeps the socket open.
	const int oldFd = peer.session()->fd;
	ASSERT_EQ(fuse_session_custom_io(peer.session(), &io, dup(oldFd)), 0);
	close(oldFd);
	peer.send(FUSE_GETATTR, 2, nullptr, 0, 1);
	ASSERT_GT(fuse_session_receive_buf_internal(peer.session(), &buf, nullptr), 0);
	// The buffer grew to the negotiated write size plus one 4096-byte page, which leaves room for
	// the request headers: 4194304 + 4096 = 4198400 bytes.
	EXPECT_EQ(buf.mem_size, (4u << 20) + 4096u);
	fuse_session_process_buf_internal(peer.session(), &buf, nullptr);
	EXPECT_EQ(peer.readReply().header.unique, 2u);
	// The buffer's start is set off from a page boundary, so it goes back through fuse_buf_free
	// and not through free. That call also clears the pointer.
	fuse_buf_free(&buf);
	EXPECT_EQ(buf.mem, nullptr);
}

TEST(SessionProcess, RequestsHeldInADescriptorAreCopiedOut)
{
	SessionPeer peer(fuse_node_operations{});
	int pipeFds[2];
	ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
	struct {
		fuse_in_header in;
		fuse_init_in init;
		char trailing[64];
	} msg{};
	// The length covers the 64 trailing bytes too. INIT must be accepted although it is longer
	// than the record the library reads from it.
	msg.in.len = sizeof(msg);
	msg.in.opcode = FUSE_INIT;
	msg.in.unique = 4;
	msg.init = {7, 19, 0, FUSE_MODULE_INIT_FLAGS};
	ASSERT_EQ(write(pipeFds[1], &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
	fuse_data_buf buf{};
	// With this flag the bytes are in the pipe and mem stays null, so the library has to read them
	// into memory of its own before it can look at the header.
	buf.flags = FUSE_BUF_IS_FD;
	buf.fd = pipeFds[0];
	buf.size = sizeof(msg);
	fuse_session_process_buf(peer.session(), &buf);
	Reply reply = peer.readReply();
	EXPECT_EQ(reply.header.unique, 4u);
	EXPECT_EQ(reply.header.error, 0);
	// A 7.19 peer expects the short INIT reply of 24 bytes, not the longer record of later
	// protocol versions.
	EXPECT_EQ(reply.body.size(), 24u);
	close(pipeFds[0]);
	close(pipeFds[1]);
}

} // namespace
} // namespace orvelfs3::test

namespace orvelfs3::test {
namespace {

// A caller's own buffer (mem and size set, mem_size 0) is filled up to its
// size and no further; the sanitizer catches a read past it.
TEST(SessionReceive, ACallersBufferIsReadForAtMostItsSize)
{
	SessionPeer peer(fuse_node_operations{});
	ASSERT_EQ(peer.init().header.error, 0);
	// With its 40-byte header this makes a message of 200 bytes, twice what the buffer below can
	// take.
	std::vector<char> body(160, 'x');
	peer.send(FUSE_STATFS, 2, static_cast<const void *>(body.data()), body.size());

	constexpr size_t kRoom = 100;
	std::unique_ptr<char, decltype(&std::free)> mem(static_cast<char *>(std::malloc(kRoom)), &std::free);
	fuse_data_buf buf{};
	buf.mem = mem.get();
	buf.size = kRoom;
	const int res = fuse_session_receive_buf(peer.session(), &buf);
	EXPECT_EQ(res, static_cast<int>(kRoom)); // the datagram is cut at the buffer's end
	// The buffer was neither replaced nor marked as the library's own, so the caller still frees
	// it.
	EXPECT_EQ(buf.mem, mem.get());
	EXPECT_EQ(buf.mem_size, 0u);
	// what arrived is not the request its header announces
	LogCapture log;
	// The header announces 200 bytes but 100 arrived. The session ends instead of serving a
	// truncated request, and sends no reply.
	fuse_session_process_buf(peer.session(), &buf);
	EXPECT_TRUE(fuse_session_exited(peer.session()));
	EXPECT_FALSE(peer.replyPending());
}

// Without framing, a stream socket can deliver two requests in one read:
// the session must not answer the first and drop the second.
TEST(SessionReceive, TwoRequestsInOneReadEndTheSession)
{
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
	support::UniqueFd peerEnd(fds[0]);
	fuse_lowlevel_session *se = newSession({"fs"});
	ASSERT_NE(se, nullptr);
	const fuse_custom_io_ops plain{plainWritev, plainRead, nullptr, nullptr, nullptr};
	ASSERT_EQ(fuse_session_custom_io(se, &plain, fds[1]), 0);

	std::vector<char> twice;
	auto append = [&](uint32_t opcode, uint64_t unique, const void *body, size_t size) {
		fuse_in_header in{};
		in.len = static_cast<uint32_t>(sizeof(in) + size);
		in.opcode = opcode;
		in.unique = unique;
		const char *p = reinterpret_cast<const char *>(&in);
		twice.insert(twice.end(), p, p + sizeof(in));
		// A null body with size 0 appends nothing, which the STATFS requests below rely on.
		twice.insert(twice.end(), static_cast<const char *>(body), static_cast<const char *>(body) + size);
	};
	const fuse_init_in init{7, 19, 0x01000000u, FUSE_MODULE_INIT_FLAGS};
	append(FUSE_INIT, 1, &init, sizeof(init));
	ASSERT_EQ(write(fds[0], twice.data(), twice.size()), static_cast<ssize_t>(twice.size()));
	fuse_data_buf buf{};
	ASSERT_GT(fuse_session_receive_buf(se, &buf), 0);
	fuse_session_process_buf(se, &buf);
	std::vector<char> reply(4096);
	// The INIT reply is taken off the socket here, so that the later check for silence cannot
	// mistake it for an answer to STATFS.
	ASSERT_GT(read(fds[0], reply.data(), reply.size()), 0);

	twice.clear();
	append(FUSE_STATFS, 2, nullptr, 0);
	append(FUSE_STATFS, 3, nullptr, 0);
	ASSERT_EQ(write(fds[0], twice.data(), twice.size()), static_cast<ssize_t>(twice.size()));
	LogCapture log;
	// Two requests of 40 bytes, a header each, lie back to back in the stream, and one read
	// returns both.
	ASSERT_EQ(fuse_session_receive_buf(se, &buf), 80);
	fuse_session_process_buf(se, &buf);
	EXPECT_TRUE(fuse_session_exited(se));
	EXPECT_NE(log.lines().find("fuse: request of 40 bytes in a message of 80 bytes\n"), std::string::npos);
	// -1 means that nothing is queued while the connection is still open; 0 would mean that the
	// other end had closed.
	EXPECT_EQ(recv(fds[0], reply.data(), reply.size(), MSG_DONTWAIT), -1);
	free(buf.mem);
	fuse_session_destroy(se);
	// the session's end closes the socket: the peer sees the end, not silence
	EXPECT_EQ(read(fds[0], reply.data(), reply.size()), 0);
}

} // namespace
} // namespace orvelfs3::test
