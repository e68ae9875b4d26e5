// Continuation round trips and spawn-plus-await beside a mutex + condition
// variable ping-pong between two threads, measured in the same run. Every
// iteration is a batch of kRounds round trips, so the times compare directly.
// Target: a continuation round trip costs at most twice the ping-pong.
#include "concurrency/BlockOn.h"
#include "concurrency/Continuation.h"
#include "concurrency/Spawn.h"
#include "concurrency/Task.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace concurrency;

namespace {

constexpr int kRounds = 1000;

// One-way hand-off of an int between threads (std primitives).
class ThreadBox {
public:
  void post(int value) {
    std::lock_guard lock(mutex_);
    value_ = value;
    changed_.notify_one();
  }
  int take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    int value = *value_;
    value_.reset();
    return value;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> value_;
};

void BM_ConditionVariablePingPong(benchmark::State& state) {
  ThreadBox toPong, toPing;
  std::thread pong([&] {
    for (;;) {
      int value = toPong.take();
      toPing.post(value);
      if (value < 0) return;
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      toPong.post(i);
      benchmark::DoNotOptimize(toPing.take());
    }
  }
  toPong.post(-1);
  toPing.take();
  pong.join();
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

// One-way hand-off of an int between tasks: the receiver parks on a
// continuation that the sender resumes.
class TaskBox {
public:
  void post(int value) {
    std::optional<Continuation<int>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        value_ = value;
        return;
      }
      waiter.swap(waiter_);
    }
    waiter->resume(value);
  }
  Task<int> take() {
    Continuation<int> continuation;
    {
      std::lock_guard lock(mutex_);
      if (value_) {
        int value = *value_;
        value_.reset();
        co_return value;
      }
      waiter_ = continuation;
    }
    co_return co_await continuation;
  }

private:
  std::mutex mutex_;
  std::optional<int> value_;
  std::optional<Continuation<int>> waiter_;
};

Task<void> pingPongBatch() {
  TaskBox toPong, toPing;
  auto pong = spawn([&]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) toPing.post(co_await toPong.take());
  });
  for (int i = 0; i < kRounds; ++i) {
    toPong.post(i);
    benchmark::DoNotOptimize(co_await toPing.take());
  }
  co_await pong.value();
}

void BM_ContinuationRoundTrip(benchmark::State& state) {
  for (auto _ : state) blockOn(pingPongBatch());
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_ContinuationRoundTrip)->UseRealTime();

Task<void> empty() { co_return; }

Task<void> spawnBatch() {
  for (int i = 0; i < kRounds; ++i) co_await spawn(empty()).value();
}

void BM_SpawnAndAwaitEmptyTask(benchmark::State& state) {
  for (auto _ : state) blockOn(spawnBatch());
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_SpawnAndAwaitEmptyTask)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
