// Creating sessions, custom I/O, receiving, reference counts and logging.
#include "Request.h"
#include "Session.h"
#include "SessionPeer.h"

namespace orvelfs3::test {
namespace {

fuse_lowlevel_session *newSession(std::vector<std::string> argStrings, size_t opSize = sizeof(fuse_node_operations))
{
	std::vector<char *> argv;
	for (std::string &s : argStrings)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	fuse_arg_vector args{static_cast<int32_t>(argStrings.size()), argv.data(), 0};
	std::vector<char> ops(opSize, 0);
	fuse_lowlevel_session *se = fuse_session_new(&args, reinterpret_cast<fuse_node_operations *>(ops.data()),
						     opSize, nullptr);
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

	EXPECT_EQ(newSession({"fs", "-o", "debug,bogus", "extra"}), nullptr);
	EXPECT_NE(log.lines().find("fuse: unknown option(s): `-o bogus extra'\n"), std::string::npos) << log.lines();
}

TEST(SessionNew, TakesItsOwnOptionsAndWarns)
{
	LogCapture log;
	fuse_lowlevel_session *se = newSession({"-fs", "-d", "-oallow_root,max_read=512"});
	ASSERT_NE(se, nullptr);
	EXPECT_NE(log.lines().find("fuse: warning: argv[0] looks like an option, but will be ignored\n"),
		  std::string::npos);
	EXPECT_NE(log.lines().find("FUSE library version: 3.17.4\n"), std::string::npos);
	EXPECT_EQ(fuse_session_fd(se), -1);
	fuse_session_destroy(se);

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
	EXPECT_EQ(fuse_session_custom_io_317(se, nullptr, sizeof(good), -3), -EBADF);
	EXPECT_EQ(fuse_session_custom_io_317(se, nullptr, sizeof(good), 0), -EINVAL);
	EXPECT_EQ(fuse_session_custom_io_30(se, &noRead, 0), -EINVAL);
	EXPECT_NE(log.lines().find("Invalid file descriptor value -1 passed to fuse_session_custom_io()\n"),
		  std::string::npos);
	EXPECT_NE(log.lines().find("must implement both io->read() and io->writev\n"), std::string::npos);
	int fd = dup(STDIN_FILENO);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fuse_session_custom_io(se, &good, fd), 0);
	EXPECT_EQ(fuse_session_fd(se), fd);
	fuse_session_destroy(se); // closes fd
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

struct ContextProbe {
	int destroyed = 0;
	void *seenByRead = nullptr;
};

ssize_t shortRead(int, void *buf, size_t, void *userdata)
{
	static_cast<ContextProbe *>(userdata)->seenByRead = userdata;
	std::memset(buf, 0, 39);
	return 39;
}

ssize_t goneRead(int, void *, size_t, void *)
{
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
	const int firstFd = dup(STDIN_FILENO);
	ASSERT_EQ(fuse_session_custom_io(se, &shortIo, firstFd), 0);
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
	fuse_session_reset(se);
	EXPECT_FALSE(fuse_session_exited(se));
	free(buf.mem);
	fuse_session_destroy(se);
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
	EXPECT_EQ(probe.destroyed, 0);
	{
		SessionPeer peer(ops, &probe);
		ASSERT_EQ(peer.init().header.error, 0);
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
	fuse_reply_none(req);
}

TEST(Log, GoesToTheInstalledFunctionAndBackToStandardError)
{
	{
		LogCapture log;
		fuse_log(FUSE_LOG_ERR, "fuse: %s %d\n", "value", 3);
		EXPECT_EQ(log.lines(), "fuse: value 3\n");
	}
	testing::internal::CaptureStderr();
	std::string longText(600, 'x');
	fuse_log(FUSE_LOG_ERR, "%s\n", longText.c_str());
	EXPECT_EQ(testing::internal::GetCapturedStderr(), longText + "\n");
}

} // namespace
} // namespace orvelfs3::test
