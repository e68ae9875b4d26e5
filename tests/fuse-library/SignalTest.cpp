// Termination and crash signals. Signal dispositions are process-wide, so
// these tests live in their own program.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Session.h"
#include "SessionPeer.h"
#include "diskarbitration/Disk.h"

// An unmount the test holds until it lets it return, as a slow one would be;
// every other unmount of this program is the system's.
namespace {
std::mutex unmountLock;
std::condition_variable unmountChanged;
bool holdUnmount = false;
bool unmountEntered = false;

struct HeldUnmount {
	HeldUnmount()
	{
		std::lock_guard guard(unmountLock);
		holdUnmount = true;
		unmountEntered = false;
	}
	~HeldUnmount() { release(); }
	bool entered()
	{
		std::unique_lock guard(unmountLock);
		return unmountChanged.wait_for(guard, std::chrono::seconds(30), [] { return unmountEntered; });
	}
	void release()
	{
		std::lock_guard guard(unmountLock);
		holdUnmount = false;
		unmountChanged.notify_all();
	}
};
} // namespace

extern "C" int umount2(const char *target, int flags)
{
	std::unique_lock guard(unmountLock);
	if (!holdUnmount)
		return static_cast<int>(syscall(SYS_umount2, target, flags));
	unmountEntered = true;
	unmountChanged.notify_all();
	unmountChanged.wait(guard, [] { return !holdUnmount; });
	return 0;
}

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

// The loop that the unmount's end stops before the unmount returned still
// returns the signal's number, as every other stop by a signal does.
TEST(TerminationSignal, ALoopEndedByTheUnmountBeforeItReturnedReturnsTheSignal)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "the library unmounts by itself only as root";
	HeldUnmount unmount;
	SessionPeer peer(fuse_node_operations{});
	peer.session()->disk = std::make_unique<diskarbitration::Disk>("/nonexistent/volume");
	ASSERT_EQ(fuse_set_signal_handlers(peer.session()), 0);
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop_mt_312(peer.session(), nullptr); });
	ASSERT_EQ(kill(getpid(), SIGINT), 0);
	ASSERT_TRUE(unmount.entered());
	shutdown(peer.peerFd(), SHUT_WR);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), SIGINT);
	unmount.release();
	fuse_remove_signal_handlers(peer.session());
}

// A volume's unmount may end the loop before it returns (the volume goes, its
// channel ends): the program then removes the handlers and destroys its
// session while the signal is still being handled, which must not use it after.
TEST(TerminationSignal, ASessionDestroyedWhileItsUnmountRunsIsNotUsedAfter)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "the library unmounts by itself only as root";
	HeldUnmount unmount;
	int watcher = -1;
	{
		SessionPeer peer(fuse_node_operations{});
		// the session's end closes when the session is freed
		watcher = dup(peer.peerFd());
		ASSERT_GE(watcher, 0);
		peer.session()->disk = std::make_unique<diskarbitration::Disk>("/nonexistent/volume");
		ASSERT_EQ(fuse_set_signal_handlers(peer.session()), 0);
		auto loop = std::async(std::launch::async, [&] { return fuse_session_loop(peer.session()); });
		ASSERT_EQ(kill(getpid(), SIGTERM), 0);
		ASSERT_TRUE(unmount.entered());
		// the volume went: its channel ends and so does the loop
		shutdown(peer.peerFd(), SHUT_WR);
		ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
		fuse_remove_signal_handlers(peer.session());
	}
	unmount.release();
	pollfd closed{watcher, POLLIN, 0};
	char byte;
	EXPECT_EQ(poll(&closed, 1, 30000), 1);
	EXPECT_EQ(read(watcher, &byte, 1), 0) << "the session is still there";
	close(watcher);

	// Signals are handled one at a time: once the next one ended its session,
	// the first is done with its own.
	SessionPeer next(fuse_node_operations{});
	ASSERT_EQ(fuse_set_signal_handlers(next.session()), 0);
	ASSERT_EQ(kill(getpid(), SIGTERM), 0);
	EXPECT_TRUE(waitUntil([&] { return fuse_session_exited(next.session()) != 0; }));
	fuse_remove_signal_handlers(next.session());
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
