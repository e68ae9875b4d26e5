// The single- and multi-threaded loops over the socket pair, with the test
// playing the module.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "Session.h"
#include "SessionPeer.h"

namespace orvelfs3::test {
namespace {

using namespace std::chrono_literals;

fuse_read_in readAt(uint64_t offset)
{
	fuse_read_in in{};
	in.offset = offset;
	in.size = sizeof(uint64_t);
	return in;
}

// Sends count READs and checks that each is answered with its own offset.
void readConcurrently(SessionPeer &peer, int count)
{
	for (int i = 0; i < count; i++)
		peer.send(FUSE_READ, 100 + i, readAt(1000 + i), 2);
	std::set<uint64_t> answered;
	for (int i = 0; i < count; i++) {
		Reply reply = peer.readReply();
		ASSERT_EQ(reply.header.error, 0);
		ASSERT_EQ(reply.body.size(), sizeof(uint64_t));
		EXPECT_EQ(reply.as<uint64_t>(), reply.header.unique - 100 + 1000);
		answered.insert(reply.header.unique);
	}
	EXPECT_EQ(answered.size(), static_cast<size_t>(count));
}

// Answers READ with its offset; records the threads and how many reads were
// in the file system at once.
struct ReadProbe {
	std::mutex lock;
	std::condition_variable changed;
	std::set<std::thread::id> threads;
	int inFlight = 0;
	int maxInFlight = 0;
	bool waitForCompany = false; // hold the first read until a second arrives

	static ReadProbe &of(fuse_req_t req) { return *static_cast<ReadProbe *>(fuse_req_userdata(req)); }

	static fuse_node_operations ops()
	{
		fuse_node_operations ops{};
		ops.read = [](fuse_req_t req, fuse_ino_t, size_t, off_t off, fuse_open_info *) {
			ReadProbe &p = of(req);
			{
				std::unique_lock guard(p.lock);
				p.threads.insert(std::this_thread::get_id());
				p.inFlight++;
				p.maxInFlight = std::max(p.maxInFlight, p.inFlight);
				p.changed.notify_all();
				if (p.waitForCompany) {
					p.changed.wait_for(guard, 10s, [&] { return p.maxInFlight >= 2; });
				}
				p.inFlight--;
			}
			const uint64_t value = static_cast<uint64_t>(off);
			fuse_reply_buf(req, reinterpret_cast<const char *>(&value), sizeof(value));
		};
		return ops;
	}
};

TEST(SingleLoop, ServesUntilThePeerCloses)
{
	ReadProbe probe;
	SessionPeer peer(ReadProbe::ops(), &probe);
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop(peer.session()); });
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	readConcurrently(peer, 20);
	shutdown(peer.peerFd(), SHUT_WR);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
	EXPECT_EQ(probe.threads.size(), 1u);
}

struct PoolCase {
	const char *name;
	uint32_t maxThreads;
	bool expectCompany;
};

class Pool : public testing::TestWithParam<PoolCase> {};

TEST_P(Pool, AnswersEveryReadFromAtMostMaxThreads)
{
	const PoolCase &c = GetParam();
	ReadProbe probe;
	probe.waitForCompany = c.expectCompany;
	SessionPeer peer(ReadProbe::ops(), &probe);
	fuse_loop_settings *settings = fuse_loop_cfg_create();
	ASSERT_NE(settings, nullptr);
	fuse_loop_cfg_set_max_threads(settings, c.maxThreads);
	auto loop = std::async(std::launch::async,
			       [&] { return fuse_session_loop_mt_312(peer.session(), settings); });
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	readConcurrently(peer, 200);
	shutdown(peer.peerFd(), SHUT_WR);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
	fuse_loop_cfg_destroy(settings);

	std::lock_guard guard(probe.lock);
	EXPECT_LE(probe.threads.size(), c.maxThreads);
	if (c.expectCompany) {
		EXPECT_GE(probe.maxInFlight, 2);
	} else {
		EXPECT_EQ(probe.threads.size(), 1u);
		EXPECT_EQ(probe.maxInFlight, 1);
	}
}

INSTANTIATE_TEST_SUITE_P(MaxThreads, Pool,
			 testing::Values(PoolCase{"Four", 4, true}, PoolCase{"One", 1, false}),
			 [](const testing::TestParamInfo<PoolCase> &info) { return std::string(info.param.name); });

// Whether the thread tid of this process is blocked in epoll_wait, from the
// system call the kernel shows for it ("running" while it runs).
bool waitsInEpoll(pid_t tid)
{
	std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
	long nr = -1;
	if (!(in >> nr))
		return false;
#ifdef SYS_epoll_wait
	if (nr == SYS_epoll_wait)
		return true;
#endif
#ifdef SYS_epoll_pwait2
	if (nr == SYS_epoll_pwait2)
		return true;
#endif
	return nr == SYS_epoll_pwait;
}

size_t threadsInEpoll()
{
	size_t count = 0;
	for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
		count += waitsInEpoll(static_cast<pid_t>(std::stol(task.path().filename().string()))) ? 1 : 0;
	return count;
}

bool eventually(const std::function<bool()> &condition)
{
	for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
		if (condition())
			return true;
		std::this_thread::sleep_for(1ms);
	}
	return condition();
}

// Ends the loop a failed check left running: the peer's end goes away.
struct PeerShutdown {
	int fd;
	~PeerShutdown() { shutdown(fd, SHUT_RDWR); }
};

// Requests one at a time: the worker that answered the last one is waiting
// again when the next comes and takes it itself, while the worker the pool
// started beside it sleeps on; no request is passed to another thread.
TEST(MultiThreadedLoop, RequestsOneAtATimeStayWithTheWorkerThatAnsweredTheLast)
{
	static std::atomic<pid_t> server{0};
	fuse_node_operations ops{};
	ops.init = [](void *, fuse_conn_caps *) { server = gettid(); };
	ops.statfs = [](fuse_req_t req, fuse_ino_t) {
		server = gettid();
		fuse_reply_err(req, EPERM);
	};
	SessionPeer peer(ops);
	const size_t before = threadsInEpoll();
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop_mt_312(peer.session(), nullptr); });
	PeerShutdown ends{peer.peerFd()};
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	// INIT took the only idle worker, so the pool started a second: a worker
	// that starts to watch while a request waits may take it, so the pool
	// must be settled first
	ASSERT_TRUE(eventually([&] { return threadsInEpoll() == before + 2; }));
	const pid_t first = server.load();
	for (int i = 0; i < 20; i++) {
		ASSERT_TRUE(eventually([] { return waitsInEpoll(server.load()); })) << "request " << i;
		peer.send(FUSE_STATFS, 10 + i, nullptr, 0, 1);
		ASSERT_EQ(peer.readReply().header.error, -EPERM);
		EXPECT_EQ(server.load(), first) << "request " << i;
	}
	shutdown(peer.peerFd(), SHUT_WR);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
}

// Reads one request from a stream, pausing between its header and the rest,
// as a reader the scheduler set aside would.
ssize_t readWithPause(int fd, void *buf, size_t size, void *)
{
	auto readFully = [fd](char *into, size_t n) {
		for (size_t got = 0; got < n;) {
			const ssize_t r = read(fd, into + got, n - got);
			if (r <= 0)
				return false;
			got += static_cast<size_t>(r);
		}
		return true;
	};
	char *bytes = static_cast<char *>(buf);
	fuse_in_header header;
	if (size < sizeof(header) || !readFully(bytes, sizeof(header)))
		return 0;
	std::memcpy(&header, bytes, sizeof(header));
	std::this_thread::sleep_for(100ms);
	if (header.len < sizeof(header) || header.len > size ||
	    !readFully(bytes + sizeof(header), header.len - sizeof(header)))
		return 0;
	return header.len;
}

// A request written to the stream in two pieces: the first wakes one idle
// worker, which reads the header and pauses; the second wakes the other idle
// worker, which finds the bytes there but must leave them to the first and
// wait again. A worker left blocked in a read would keep the loop from ending
// when the request exits the session.
TEST(MultiThreadedLoop, AWorkerWokenByBytesAnotherReadsWaitsAgain)
{
	fuse_node_operations ops{};
	ops.read = [](fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_open_info *) {
		fuse_session_exit(*static_cast<fuse_lowlevel_session **>(fuse_req_userdata(req)));
		fuse_reply_buf(req, nullptr, 0);
	};
	static const fuse_custom_io_ops io{plainWritev, readWithPause, nullptr, nullptr, nullptr};
	fuse_lowlevel_session *se = nullptr;
	SessionPeer peer(ops, &se, {}, nullptr, &io, SOCK_STREAM);
	se = peer.session();
	const size_t before = threadsInEpoll();
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop_mt_312(se, nullptr); });
	PeerShutdown ends{peer.peerFd()};
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	// INIT took the only idle worker, so the pool started a second
	ASSERT_TRUE(eventually([&] { return threadsInEpoll() == before + 2; }));

	fuse_in_header header{};
	header.len = sizeof(header) + sizeof(fuse_read_in);
	header.opcode = FUSE_READ;
	header.unique = 2;
	header.nodeid = 2;
	std::vector<char> request(header.len);
	std::memcpy(request.data(), &header, sizeof(header));
	const fuse_read_in in = readAt(0);
	std::memcpy(request.data() + sizeof(header), &in, sizeof(in));
	const size_t cut = sizeof(header) + 8;
	ASSERT_EQ(write(peer.peerFd(), request.data(), cut), static_cast<ssize_t>(cut));
	ASSERT_TRUE(eventually([&] { return threadsInEpoll() == before + 1; }));
	ASSERT_EQ(write(peer.peerFd(), request.data() + cut, request.size() - cut),
		  static_cast<ssize_t>(request.size() - cut));

	EXPECT_EQ(peer.readReply().header.unique, 2u);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
}

// After INIT raised max_write, a worker made with the first, smaller buffer
// meets a WRITE that does not fit: the stream's I/O keeps the header, and the
// worker grows its buffer and reads the request again.
TEST(MultiThreadedLoop, AWorkerGrowsItsBufferForALargerRequest)
{
	fuse_node_operations ops{};
	ops.init = [](void *, fuse_conn_caps *conn) { conn->max_write = 4u << 20; };
	ops.write = [](fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_open_info *) {
		const bool whole = std::all_of(buf, buf + size, [](char c) { return c == 'w'; });
		fuse_reply_write(req, whole ? size : 0);
	};
	fuse_custom_io_ops *io = fuse_socket_io_new();
	ASSERT_NE(io, nullptr);
	SessionPeer peer(ops, nullptr, {}, nullptr, io, SOCK_STREAM);
	fuse_socket_io_destroy(io);
	setCustomIoContext(peer.session(), fuse_socket_io_ctx_new());
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop_mt_312(peer.session(), nullptr); });
	PeerShutdown ends{peer.peerFd()};
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().as<fuse_init_out>().max_write, 4u << 20);

	const size_t size = 2u << 20;
	std::vector<char> body(sizeof(fuse_write_in) + size, 'w');
	fuse_write_in in{};
	in.size = static_cast<uint32_t>(size);
	std::memcpy(body.data(), &in, sizeof(in));
	std::thread writer([&] { peer.send(FUSE_WRITE, 2, body.data(), body.size(), 2); });
	const Reply reply = peer.readReply();
	writer.join();
	EXPECT_EQ(reply.header.unique, 2u);
	EXPECT_EQ(reply.as<fuse_write_out>().size, size);
	shutdown(peer.peerFd(), SHUT_WR);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
}

TEST(MultiThreadedLoop, EndsWhenTheSessionExitsWhileThePeerStaysOpen)
{
	fuse_node_operations ops{};
	ops.statfs = [](fuse_req_t req, fuse_ino_t) {
		fuse_session_exit(*static_cast<fuse_lowlevel_session **>(fuse_req_userdata(req)));
		fuse_reply_err(req, EPERM);
	};
	fuse_lowlevel_session *se = nullptr;
	SessionPeer peer(ops, &se);
	// the operations find the session through the user data
	se = peer.session();
	auto *loopSession = peer.session();
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop_mt_31(loopSession, 1); });
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	peer.send(FUSE_STATFS, 2, nullptr, 0, 1);
	EXPECT_EQ(peer.readReply().header.error, -EPERM);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
	// reset on return: the session can be served again
	EXPECT_FALSE(fuse_session_exited(peer.session()));
}

TEST(MultiThreadedLoop, ReturnsTheSessionErrorOfAFailedInit)
{
	fuse_node_operations ops{};
	// a capability the module does not offer
	ops.init = [](void *, fuse_conn_caps *conn) { conn->want_ext |= CAP_FLOCK_LOCKS; };
	SessionPeer peer(ops);
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop_mt_312(peer.session(), nullptr); });
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	EXPECT_EQ(peer.readReply().header.error, -EPROTO);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), -EPROTO);
}

TEST(SingleLoop, ReturnsTheSessionErrorOfAFailedInit)
{
	fuse_node_operations ops{};
	ops.init = [](void *, fuse_conn_caps *conn) { conn->want_ext |= CAP_FLOCK_LOCKS; };
	SessionPeer peer(ops);
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop(peer.session()); });
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	EXPECT_EQ(peer.readReply().header.error, -EPROTO);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), -EPROTO);
}

struct IdleCase {
	const char *name;
	uint32_t maxIdle;
	size_t minThreads;
	size_t maxThreads;
};

class IdleWorkers : public testing::TestWithParam<IdleCase> {};

// Requests one at a time: each picks up the last idle worker, so a second
// one starts; with no idle worker allowed the first then ends itself. Without
// a limit workers are reused; a worker still on its way back to idle when the
// next request lands lets one more start, so the bound leaves room for that.
TEST_P(IdleWorkers, EndThemselvesAboveTheLimit)
{
	const IdleCase &c = GetParam();
	static std::mutex lock;
	static std::set<pid_t> tids;
	tids.clear();
	fuse_node_operations ops{};
	ops.statfs = [](fuse_req_t req, fuse_ino_t) {
		{
			std::lock_guard guard(lock);
			tids.insert(gettid());
		}
		fuse_reply_err(req, EPERM);
	};
	SessionPeer peer(ops);
	fuse_loop_settings *settings = fuse_loop_cfg_create();
	ASSERT_NE(settings, nullptr);
	fuse_loop_cfg_set_idle_threads(settings, c.maxIdle);
	auto loop = std::async(std::launch::async,
			       [&] { return fuse_session_loop_mt_312(peer.session(), settings); });
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	for (int i = 0; i < 8; i++) {
		peer.send(FUSE_STATFS, 10 + i, nullptr, 0, 1);
		EXPECT_EQ(peer.readReply().header.error, -EPERM);
	}
	shutdown(peer.peerFd(), SHUT_WR);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
	fuse_loop_cfg_destroy(settings);
	std::lock_guard guard(lock);
	EXPECT_GE(tids.size(), c.minThreads);
	EXPECT_LE(tids.size(), c.maxThreads);
}

INSTANTIATE_TEST_SUITE_P(Limits, IdleWorkers,
			 testing::Values(IdleCase{"NoIdleWorker", 0, 8, 8},
					 IdleCase{"NoLimit", UINT32_MAX, 1, 4}),
			 [](const testing::TestParamInfo<IdleCase> &info) { return std::string(info.param.name); });

TEST(LoopSettings, VersionIsChecked)
{
	SessionPeer peer(fuse_node_operations{});
	fuse_loop_settings bad{0, 0, UINT32_MAX, 10};
	EXPECT_EQ(fuse_loop_cfg_verify(&bad), -EINVAL);
	EXPECT_EQ(fuse_session_loop_mt_312(peer.session(), &bad), -EINVAL);
	fuse_loop_settings *good = fuse_loop_cfg_create();
	ASSERT_NE(good, nullptr);
	EXPECT_EQ(fuse_loop_cfg_verify(good), 0);
	EXPECT_EQ(good->version, static_cast<uint32_t>(FUSE_LOOP_SETTINGS_VERSION));
	EXPECT_EQ(good->clone_fd, 0u);
	EXPECT_EQ(good->max_idle_threads, UINT32_MAX);
	EXPECT_EQ(good->max_threads, 10u);
	fuse_loop_cfg_destroy(good);
}

TEST(LoopSettings, IdleThreadLimit)
{
	LogCapture log;
	fuse_loop_settings *settings = fuse_loop_cfg_create();
	ASSERT_NE(settings, nullptr);
	fuse_loop_cfg_set_idle_threads(settings, 100000);
	EXPECT_EQ(settings->max_idle_threads, 100000u);
	fuse_loop_cfg_set_idle_threads(settings, 100001);
	EXPECT_EQ(settings->max_idle_threads, 100000u);
	EXPECT_NE(log.lines().find("Ignoring invalid max threads value 100001 > max (100000).\n"), std::string::npos);
	fuse_loop_cfg_set_idle_threads(settings, UINT32_MAX);
	EXPECT_EQ(settings->max_idle_threads, 100000u);

	fuse_loop_settings_32 old{1, 7};
	fuse_loop_cfg_convert(settings, &old);
	EXPECT_EQ(settings->clone_fd, 1u);
	EXPECT_EQ(settings->max_idle_threads, 7u);
	fuse_loop_cfg_destroy(settings);
}

TEST(MultiThreadedLoop, CloneFdWithoutACloneCallbackFallsBackToTheSessionDescriptor)
{
	LogCapture log;
	ReadProbe probe;
	probe.waitForCompany = true;
	SessionPeer peer(ReadProbe::ops(), &probe);
	fuse_loop_settings_32 old{1, UINT32_MAX};
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop_mt_32(peer.session(), &old); });
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	readConcurrently(peer, 50);
	shutdown(peer.peerFd(), SHUT_WR);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
	const std::string lines = log.lines();
	const std::string line = "fuse: trying to continue without -o clone_fd.\n";
	const size_t first = lines.find(line);
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(lines.find(line, first + 1), std::string::npos);
}

int cloneCalls = 0;

size_t openDescriptors()
{
	size_t count = 0;
	for (int fd = 0; fd < 4096; fd++)
		if (fcntl(fd, F_GETFD) != -1)
			count++;
	return count;
}

int dupClone(int fd)
{
	cloneCalls++;
	return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// A message socket keeps whole requests, so workers may read duplicates of it.
TEST(MultiThreadedLoop, CloneFdGivesEachWorkerItsOwnDescriptor)
{
	LogCapture log;
	ReadProbe probe;
	probe.waitForCompany = true;
	static const fuse_custom_io_ops io{plainWritev, plainRead, nullptr, nullptr, dupClone};
	cloneCalls = 0;
	SessionPeer peer(ReadProbe::ops(), &probe, {}, nullptr, &io);
	const size_t before = openDescriptors();
	auto loop = std::async(std::launch::async, [&] { return fuse_session_loop_mt_31(peer.session(), 1); });
	peer.send(FUSE_INIT, 1, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	ASSERT_EQ(peer.readReply().header.error, 0);
	readConcurrently(peer, 50);
	shutdown(peer.peerFd(), SHUT_WR);
	ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(loop.get(), 0);
	std::lock_guard guard(probe.lock);
	EXPECT_GE(cloneCalls, 2);
	EXPECT_GE(static_cast<size_t>(cloneCalls), probe.threads.size());
	// every clone is closed with its worker
	EXPECT_EQ(openDescriptors(), before);
	EXPECT_EQ(log.lines().find("without -o clone_fd"), std::string::npos);
}

TEST(StartThread, InvalidStackSizeIsLoggedAndTheThreadStillRuns)
{
	LogCapture log;
	ASSERT_EQ(setenv("FUSE_THREAD_STACK", "lots", 1), 0);
	pthread_t thread;
	static std::atomic<bool> ran{false};
	const int res = fuse_start_thread(
		&thread,
		[](void *) -> void * {
			ran = true;
			return nullptr;
		},
		nullptr);
	unsetenv("FUSE_THREAD_STACK");
	ASSERT_EQ(res, 0);
	pthread_join(thread, nullptr);
	EXPECT_TRUE(ran.load());
	EXPECT_NE(log.lines().find("fuse: invalid stack size: lots\n"), std::string::npos);
}

TEST(StartThread, WorkersBlockTerminationSignals)
{
	pthread_t thread;
	static sigset_t seen;
	ASSERT_EQ(fuse_start_thread(
			  &thread,
			  [](void *) -> void * {
				  pthread_sigmask(SIG_BLOCK, nullptr, &seen);
				  return nullptr;
			  },
			  nullptr),
		  0);
	pthread_join(thread, nullptr);
	for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
		EXPECT_TRUE(sigismember(&seen, sig)) << sig;
}

TEST(SingleLoop, ASessionWithoutDescriptorFailsInsteadOfWaiting)
{
	char name[] = "nofd";
	char *argv[] = {name, nullptr};
	fuse_arg_vector args{1, argv, 0};
	fuse_node_operations ops{};
	fuse_lowlevel_session *se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
	if (args.allocated) {
		for (int i = 0; i < args.argc; i++)
			free(args.argv[i]);
		free(args.argv);
	}
	ASSERT_NE(se, nullptr);
	EXPECT_EQ(fuse_session_loop(se), -EBADF);
	EXPECT_EQ(fuse_session_loop_mt_312(se, nullptr), -EBADF);
	fuse_session_destroy(se);
}

// A request that is read after the session exited is answered, not dropped.
fuse_lowlevel_session *exitingSession = nullptr;

ssize_t exitThenRead(int fd, void *buf, size_t size, void *)
{
	fuse_session_exit(exitingSession);
	return read(fd, buf, size);
}

TEST(Receive, ARequestReadAfterExitIsAnswered)
{
	static const fuse_custom_io_ops io{plainWritev, exitThenRead, nullptr, nullptr, nullptr};
	SessionPeer peer(fuse_node_operations{}, nullptr, {}, nullptr, &io);
	exitingSession = peer.session();
	peer.send(FUSE_INIT, 5, fuse_init_in{7, 19, 0, FUSE_MODULE_INIT_FLAGS});
	EXPECT_EQ(peer.serveOne(), 0);
	Reply reply = peer.readReply();
	EXPECT_EQ(reply.header.unique, 5u);
	EXPECT_EQ(reply.header.error, -ENODEV);
}

} // namespace
} // namespace orvelfs3::test
