// Termination and crash signals. Signal dispositions are process-wide, so
// these tests live in their own program.
#include <csignal>
#include <chrono>
#include <future>
#include <thread>

#include "SessionPeer.h"

namespace orvelfs3::test {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()> &done)
{
	const auto deadline = std::chrono::steady_clock::now() + 10s;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::yield();
	}
	return true;
}

void (*currentHandler(int sig))(int)
{
	struct sigaction sa;
	sigaction(sig, nullptr, &sa);
	return sa.sa_handler;
}

class TerminationSignal : public testing::TestWithParam<bool> {};

// The session has nothing to unmount here; the signal still ends the loop.
TEST_P(TerminationSignal, EndsTheLoopWithTheSignalNumber)
{
	const bool multiThreaded = GetParam();
	SessionPeer peer(fuse_node_operations{});
	ASSERT_EQ(fuse_set_signal_handlers(peer.session()), 0);
	auto loop = std::async(std::launch::async, [&] {
		return multiThreaded ? fuse_session_loop_mt_312(peer.session(), nullptr)
				     : fuse_session_loop(peer.session());
	});
	// the loop is serving once INIT is answered
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(kill(getpid(), SIGTERM), 0);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), SIGTERM);
	fuse_remove_signal_handlers(peer.session());
	EXPECT_EQ(currentHandler(SIGTERM), SIG_DFL);
	EXPECT_EQ(currentHandler(SIGPIPE), SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Loops, TerminationSignal, testing::Values(false, true),
			 [](const testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "MultiThreaded" : "SingleThreaded");
			 });

std::atomic<int> ownHandlerCalls{0};

void ownHandler(int)
{
	ownHandlerCalls++;
}

TEST(SignalHandlers, TheProgramsOwnHandlerIsKeptAndStillCalled)
{
	struct sigaction sa{};
	sa.sa_handler = ownHandler;
	sigemptyset(&sa.sa_mask);
	ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);
	ownHandlerCalls = 0;

	SessionPeer peer(fuse_node_operations{});
	ASSERT_EQ(fuse_set_signal_handlers(peer.session()), 0);
	ASSERT_EQ(raise(SIGINT), 0);
	EXPECT_TRUE(waitUntil([&] { return fuse_session_exited(peer.session()) != 0; }));
	EXPECT_EQ(ownHandlerCalls.load(), 1);
	fuse_remove_signal_handlers(peer.session());
	EXPECT_EQ(currentHandler(SIGINT), &ownHandler);
	signal(SIGINT, SIG_DFL);
}

TEST(SignalHandlers, InstallingTwiceFails)
{
	LogCapture log;
	SessionPeer peer(fuse_node_operations{});
	ASSERT_EQ(fuse_set_signal_handlers(peer.session()), 0);
	EXPECT_EQ(fuse_set_signal_handlers(peer.session()), -1);
	EXPECT_NE(log.lines().find("fuse: cannot register source for signal 1\n"), std::string::npos);
	fuse_remove_signal_handlers(peer.session());
	EXPECT_EQ(currentHandler(SIGHUP), SIG_DFL);
	// and once removed they install again
	EXPECT_EQ(fuse_set_signal_handlers(peer.session()), 0);
	fuse_remove_signal_handlers(peer.session());
}

TEST(SignalHandlers, RemovingForAnotherSessionIsLoggedAndStillRemoves)
{
	LogCapture log;
	SessionPeer peer(fuse_node_operations{});
	SessionPeer other(fuse_node_operations{});
	ASSERT_EQ(fuse_set_signal_handlers(peer.session()), 0);
	fuse_remove_signal_handlers(other.session());
	EXPECT_NE(log.lines().find("fuse: fuse_remove_signal_handlers: unknown session\n"), std::string::npos);
	EXPECT_EQ(currentHandler(SIGTERM), SIG_DFL);
	fuse_remove_signal_handlers(peer.session());
}

TEST(CrashSignalsDeathTest, LogTheSignalAndAbort)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			SessionPeer peer(fuse_node_operations{});
			// the sanitizer's own handler would otherwise stand in the way
			signal(SIGSEGV, SIG_DFL);
			signal(SIGABRT, SIG_DFL);
			if (fuse_set_fail_signal_handlers(peer.session()) != 0)
				_exit(3);
			raise(SIGSEGV);
			_exit(4);
		},
		testing::KilledBySignal(SIGABRT), "Got signal: 11\n");
}

} // namespace
} // namespace orvelfs3::test
