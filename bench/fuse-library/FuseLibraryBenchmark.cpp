// GETATTR round trips and 1 MiB READs from the module's channel through the
// socket to the example file system under the multi-threaded loop, with 1 to
// 8 requesters at once, beside bare socket-pair ping-pongs of the same sizes.
//
// The road of one request, counted with strace -ff and perf stat on the
// syscall tracepoints (one requester; per request):
//
//   module   a pool worker runs the caller: the channel's queue lets it
//            through without a hop, it writes the request (sendmsg) and
//            suspends; the worker goes idle.
//   fs       the loop worker that answered the last request waits in
//            epoll_wait on an epoll instance of its own that watches the
//            socket exclusively, so the request wakes it and no other
//            worker; under the read lock it checks that the bytes are still
//            there (poll without waiting), reads the header and the rest (2
//            reads), answers (writev straight from the file's bytes) and
//            waits again.
//   module   the transport's reader thread wakes in recv, frames the reply
//            and resolves the caller's future; that posts the caller to the
//            pool, where a worker resumes it.
//
// Three threads must wake in turn (fs worker, reader, pool worker), where the
// bare ping-pong wakes two; the 1 MiB body is copied twice, both times by the
// kernel (into the socket and out of it), as in the bare ping-pong.
//
// Idle pool workers: at most one watches the queue for up to 50 us, yielding
// every couple of microseconds so that the thread its write woke can run on
// its core, and beating a clock; a job is left to it only while the beat is
// fresh. Every other idle worker sleeps on a futex word of its own, and a job
// it is not left to wakes the worker that went idle last. (Before, every idle
// worker spun with sched_yield, 9-11 yields per request, and a job left to a
// spinner that had yielded its core waited a whole time slice on a busy
// machine: GETATTR fell to 0.3-1.4% of bare beside busy loops.) The reader
// stages up to 8 KiB per recv: a small reply comes with its header in one
// call, a large body is received straight into its own buffer. Per request
// (perf stat, both processes): GETATTR futex 2.9, sched_yield 4.3, recv 1;
// 1 MiB READ futex 4.3, sched_yield 9, recv 2 (the file system's side then:
// poll 1, read 2, writev 1, futex 2).
//
// Large bodies: the reader used to malloc each 1 MiB body and the caller to
// free it. With replies overlapping (several requesters), glibc trimmed the
// reader's arena with madvise on those frees, so the next body faulted its
// pages in again inside recv (7 faults and 0.14 madvise per READ with eight
// requesters, against 0.3 with one) and every trim shot down the TLBs of the
// process's threads: READ with 8 requesters ran at 59-74% of one requester.
// Bodies of 64 KiB up to 4 MiB now come in power-of-two blocks the transport
// keeps for the next reply (at most 4 MiB idle): 1 fault per READ, 8
// requesters at 82-132% of one. A trial that woke a pool worker while the
// last 128 KiB of a large body arrived (to overlap its wake-up with the copy)
// showed no gain and was left out.
//
// Where the time goes (perf record, 1 MiB READ, one requester): about 40% of
// all samples are the hypervisor's interrupt-enable path under wake-ups and
// context switches, 23% the two copies through the socket, user space under
// 5%. A wake-up is what costs here, and the road is built of them; the
// HandOff benchmarks run the bare ping-pong with only the road's one extra
// hand-off (a reader thread that wakes the requester), as a floor.
//
// The loop's workers used to take turns at the read lock: the one holding it
// waited in poll, and on reading a request let go of the lock, which woke the
// next worker to take over the poll (futex 2 per request on the file
// system's side). Every request was thus answered by another thread than the
// last, on another core, and one requester paid a fourth wake-up: GETATTR ran
// at 44-56% of bare, 1 MiB READ at 60-77%, while the single-threaded loop
// reached 57-77% and 66-88%. Now each worker waits on its own exclusive epoll
// instance and the kernel wakes the first waiting worker in the order they
// started: requests one at a time stay with one thread, and one that comes
// while that thread is busy wakes the next. Per request (strace -f, one
// requester) the file system now does epoll_wait 1, poll 1, read 2, writev 1
// and no futex; both processes together (perf stat, GETATTR) futex 0.3,
// sched_yield 9 (the pool's watcher) and 2.5 context switches.
//
// Figures (quiet, six runs alternated with the tree before; medians of three
// repetitions each; ratios to the bare ping-pong of the same run):
//   GETATTR, one requester       before 44-56% (median 49%)  after 69-77% (74%)
//   GETATTR, 1/2/4/8 requesters  before 15.9/15.7/22.9/33.0 k/s (medians)
//                                after  21.6/18.4/22.9/29.9 k/s
//   1 MiB READ, one requester    before 60-77% (66%; 3.2-5.0 k/s)
//                                after  65-85% (77%; 4.3-4.7 k/s)
//   1 MiB READ, 8 vs 1           before 94-118%               after 88-105%
//   hand-off floor (the bare ping-pong with one more wake-up): GETATTR
//   58-74% of bare, 1 MiB READ 73-85%; the road runs at 102-132% of it for
//   GETATTR (the pool's watching worker often takes the reply without a
//   sleep, which the floor's requester cannot) and 80-92% for READ. The
//   road's READ holds its speed while the bare ping-pong swings between 5.1
//   and 6.6 k/s, so its ratio swings.
// Two requesters run below one, before and after alike: with one flow the
// pool's single watching worker takes nearly every resume (futex 0.3 and 2.5
// context switches per GETATTR), with two it can take only one flow's, and
// the other's wake a sleeping worker (futex 4.6, 5.2 context switches).
// What it costs: with eight requesters GETATTR runs about 9% lower. A
// request that comes while the first worker is busy wakes a sleeping one;
// when the first finishes before that one has run, it takes the request
// itself and the woken worker finds nothing (5.8-5.9 context switches per
// request against 4.4). Beside one busy loop per core (each in its own
// session) GETATTR with one requester rose from 21% to 28-31% of bare, and
// requesters 1 to 8 still rise (12.9 to 17.0 k/s); but a 1 MiB READ with one
// requester falls from 1.8-3.4 to 1.1-1.7 k/s, as the single-threaded loop
// there (0.9-1.8 k/s): one thread now does all the copying and gets one
// core's fair share beside a busy loop, where two threads taking turns got
// two (perf sched: the file system's thread waits 1 ms on average for its
// core; 0.05 migrations per request against 1).
// Bare figures swing with where the two threads land (1 MiB: 5.3-11 k round
// trips a second).
//
// The requesters live across iterations: starting and ending threads (and
// glibc returning their stacks with madvise) was measured as part of the
// road before and made GETATTR seem not to rise with requesters.
//
// bench/support/with-busy-loops.sh runs it beside one busy loop per core,
// each in a session of its own. Loops in the benchmark's own session share its
// autogroup; then the road, whose wakers keep running after each wake-up,
// falls to about 4% of bare for GETATTR while the bare ping-pong (whose waker
// sleeps at once) gets faster.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "FsProcess.h"
#include "PingPong.h"
#include "ZVChannel/Channel.h"
#include "ZVChannel/SocketTransportMedium.h"
#include "ZVChannel/fuse_wire.h"
#include "concurrency/BlockOn.h"

namespace {

using namespace ZVChannel;
using benchsupport::bareRoundTrips;
using benchsupport::handOffRoundTrips;
using orvelfs3::test::FsProcess;

constexpr int kBatch = benchsupport::kPingPongBatch; // round trips per measured iteration
constexpr uint32_t kMiB = 1u << 20;

template <class T> Request::Part recordPart(const T &record)
{
	return Request::Part::managed<T>([record](T &out) { out = record; });
}

Request::Part namePart(const char *name)
{
	const size_t size = std::strlen(name) + 1;
	return Request::Part::managed(static_cast<std::ptrdiff_t>(size),
				      [name, size](std::span<std::byte> out) { std::memcpy(out.data(), name, size); });
}

// memfs on a socket, initialised, holding one 1 MiB file.
class Memfs {
public:
	explicit Memfs(std::vector<std::string> args = {}) : process_(MEMFS_PATH, std::move(args))
	{
		channel_ = Channel::make(std::make_unique<SocketTransportMedium>(support::UniqueFd(process_.takeSocket())));
		concurrency::blockOn(channel_->open());
		call(Request(FUSE_INIT, 0, 0, 0, 0,
			     recordPart(fuse_init_in{FUSE_KERNEL_VERSION, FUSE_MODULE_MINOR_VERSION,
						     FUSE_MODULE_MAX_READAHEAD, FUSE_MODULE_INIT_FLAGS})));
		Reply created = call(Request(FUSE_CREATE, FUSE_ROOT_ID, getuid(), getgid(), 0,
					     recordPart(fuse_create_in{O_RDWR | O_CREAT, S_IFREG | 0644, 0, 0}),
					     namePart("f")));
		const std::vector<std::byte> body = created.data().bytes();
		std::memcpy(&file_, body.data(), sizeof(file_));
		std::memcpy(&open_, body.data() + sizeof(fuse_entry_out), sizeof(open_));
		fuse_write_in in{};
		in.fh = open_.fh;
		in.size = kMiB;
		call(Request(FUSE_WRITE, file_.nodeid, 0, 0, 0, recordPart(in),
			     Request::Part::managed(kMiB, [](std::span<std::byte> out) {
				     std::memset(out.data(), 0x5A, out.size());
			     })));
	}

	~Memfs()
	{
		concurrency::blockOn(channel_->close());
	}

	Reply call(Request request)
	{
		auto round = [&]() -> concurrency::Task<Reply> { co_return co_await channel_->process(std::move(request)); };
		return concurrency::blockOn(round);
	}

	Request getattr() const
	{
		return Request(FUSE_GETATTR, file_.nodeid, 0, 0, 0, recordPart(fuse_getattr_in{}));
	}

	Request read() const
	{
		fuse_read_in in{};
		in.fh = open_.fh;
		in.size = kMiB;
		return Request(FUSE_READ, file_.nodeid, 0, 0, 0, recordPart(in));
	}

	Channel &channel() { return *channel_; }

private:
	FsProcess process_;
	std::shared_ptr<Channel> channel_;
	fuse_entry_out file_{};
	fuse_open_out open_{};
};

// kBatch round trips per iteration, shared out among state.range(0)
// requesters that run at once. The requesters live across iterations, so
// that starting and ending threads (and glibc returning their stacks with
// madvise) is not counted as part of the road.
template <class MakeRequest>
void memfsRoundTrips(benchmark::State &state, MakeRequest makeRequest, size_t replyBody,
		     std::vector<std::string> args = {})
{
	Memfs memfs(std::move(args));
	const int requesters = static_cast<int>(state.range(0));
	std::barrier start(requesters + 1);
	std::barrier done(requesters + 1);
	std::atomic<bool> over{false};
	std::vector<std::thread> threads;
	for (int r = 0; r < requesters; ++r) {
		threads.emplace_back([&, r] {
			auto batch = [&]() -> concurrency::Task<void> {
				for (int i = r; i < kBatch; i += requesters) {
					Reply reply = co_await memfs.channel().process(makeRequest(memfs));
					benchmark::DoNotOptimize(reply.count());
				}
			};
			for (;;) {
				start.arrive_and_wait();
				if (over.load())
					return;
				concurrency::blockOn(batch);
				done.arrive_and_wait();
			}
		});
	}
	for (auto _ : state) {
		start.arrive_and_wait();
		done.arrive_and_wait();
	}
	over.store(true);
	start.arrive_and_wait();
	for (std::thread &t : threads)
		t.join();
	state.SetItemsProcessed(state.iterations() * kBatch);
	state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(replyBody));
}

void BM_GetattrBare(benchmark::State &state)
{
	bareRoundTrips(state, sizeof(fuse_getattr_in), sizeof(fuse_attr_out));
}

void BM_GetattrHandOff(benchmark::State &state)
{
	handOffRoundTrips(state, sizeof(fuse_getattr_in), sizeof(fuse_attr_out));
}

void BM_GetattrMemfs(benchmark::State &state)
{
	memfsRoundTrips(state, [](const Memfs &m) { return m.getattr(); }, sizeof(fuse_attr_out));
}

// The single-threaded loop, for comparison with the pool.
void BM_GetattrMemfsSingleLoop(benchmark::State &state)
{
	memfsRoundTrips(state, [](const Memfs &m) { return m.getattr(); }, sizeof(fuse_attr_out), {"--single"});
}

void BM_Read1MiBBare(benchmark::State &state)
{
	bareRoundTrips(state, sizeof(fuse_read_in), kMiB);
}

void BM_Read1MiBHandOff(benchmark::State &state)
{
	handOffRoundTrips(state, sizeof(fuse_read_in), kMiB);
}

void BM_Read1MiBMemfs(benchmark::State &state)
{
	memfsRoundTrips(state, [](const Memfs &m) { return m.read(); }, kMiB);
}

void BM_Read1MiBMemfsSingleLoop(benchmark::State &state)
{
	memfsRoundTrips(state, [](const Memfs &m) { return m.read(); }, kMiB, {"--single"});
}

BENCHMARK(BM_GetattrBare)->UseRealTime();
BENCHMARK(BM_GetattrHandOff)->UseRealTime();
BENCHMARK(BM_GetattrMemfs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_GetattrMemfsSingleLoop)->Arg(1)->UseRealTime();
BENCHMARK(BM_Read1MiBBare)->UseRealTime();
BENCHMARK(BM_Read1MiBHandOff)->UseRealTime();
BENCHMARK(BM_Read1MiBMemfs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_Read1MiBMemfsSingleLoop)->Arg(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
