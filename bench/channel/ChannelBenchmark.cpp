// Round trips through Channel over a socket pair with a minimal echoing peer,
// beside a bare socket-pair ping-pong of the same sizes in the same run.
//
// The road (per request, perf stat on the syscall tracepoints): a pool worker
// writes the request (sendmsg) and goes idle; the transport's reader wakes in
// recv, frames the reply and resolves the future, which posts the caller back
// to the pool. Two threads of ours wake per round trip where the bare
// ping-pong's client is one.
//
//   before: recv 2 (header, body), sched_yield 0.5 and heavy spinning by every
//           idle pool worker, futex 0.1; a job left to a spinner that had
//           yielded its core waited a time slice on a busy machine.
//   after:  recv 1 for a small reply (8 KiB read-ahead; a 1 MiB body is
//           received straight into its buffer); one watcher instead of
//           every idle worker, trusted only while it has a core (GETATTR:
//           futex 0.6, sched_yield 7; 1 MiB READ: futex 2.5, sched_yield 7);
//           the other idle workers sleep, and the one that went idle last
//           is woken on its own futex word. A 1 MiB body goes into a block
//           the transport keeps from earlier replies, so its pages are not
//           faulted in again after glibc trims the reader's arena.
//
// With one request at a time the 1 MiB READ runs at 66-89% of bare on a
// quiet machine: the extra wake of a pool worker after the reply costs about
// as much as a 100-200 KiB copy here, and bare figures swing with where the
// two threads land. The HandOff benchmarks run the bare ping-pong with that
// one wake-up added (bench/support/PingPong.h): the floor of this road, in
// the same run.
#include "ZVChannel/Channel.h"
#include "ZVChannel/SocketTransportMedium.h"
#include "ZVChannel/fuse_wire.h"

#include "concurrency/BlockOn.h"

#include "PingPong.h"

#include <benchmark/benchmark.h>

#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace ZVChannel;
using benchsupport::bareRoundTrips;
using benchsupport::EchoPeer;
using benchsupport::handOffRoundTrips;

constexpr int kBatch = benchsupport::kPingPongBatch; // round trips per measured iteration

void channelRoundTrips(benchmark::State& state, std::uint32_t opcode, std::size_t requestBody,
                       std::size_t replyBody) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  EchoPeer peer(pair[1], replyBody);
  auto channel = Channel::make(std::make_unique<SocketTransportMedium>(support::UniqueFd(pair[0])));
  concurrency::blockOn(channel->open());
  for (auto _ : state) {
    auto batch = [&]() -> concurrency::Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        Request request(opcode, 2, 0, 0, 0, Request::Part::managed(static_cast<std::ptrdiff_t>(requestBody)));
        Reply reply = co_await channel->process(std::move(request));
        benchmark::DoNotOptimize(reply.count());
      }
    };
    concurrency::blockOn(batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(replyBody));
  concurrency::blockOn(channel->close());
}

// GETATTR: 40 + 16 bytes out, 16 + 120 back.
void BM_GetattrBare(benchmark::State& state) { bareRoundTrips(state, sizeof(fuse_getattr_in), sizeof(fuse_attr_out)); }
void BM_GetattrHandOff(benchmark::State& state) {
  handOffRoundTrips(state, sizeof(fuse_getattr_in), sizeof(fuse_attr_out));
}
void BM_GetattrChannel(benchmark::State& state) {
  channelRoundTrips(state, FUSE_GETATTR, sizeof(fuse_getattr_in), sizeof(fuse_attr_out));
}
// READ of 1 MiB: 40 + 40 bytes out, 16 + 1 MiB back.
void BM_Read1MiBBare(benchmark::State& state) { bareRoundTrips(state, sizeof(fuse_read_in), 1 << 20); }
void BM_Read1MiBHandOff(benchmark::State& state) { handOffRoundTrips(state, sizeof(fuse_read_in), 1 << 20); }
void BM_Read1MiBChannel(benchmark::State& state) {
  channelRoundTrips(state, FUSE_READ, sizeof(fuse_read_in), 1 << 20);
}

BENCHMARK(BM_GetattrBare)->UseRealTime();
BENCHMARK(BM_GetattrHandOff)->UseRealTime();
BENCHMARK(BM_GetattrChannel)->UseRealTime();
BENCHMARK(BM_Read1MiBBare)->UseRealTime();
BENCHMARK(BM_Read1MiBHandOff)->UseRealTime();
BENCHMARK(BM_Read1MiBChannel)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
