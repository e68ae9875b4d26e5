// Uncontended wait/signal of AsyncSemaphore and read lock/unlock of
// AsyncReadWriteLock, each inside one task, beside std::mutex lock/unlock.
#include "ZVFoundation/AsyncReadWriteLock.h"
#include "ZVFoundation/AsyncSemaphore.h"

#include "concurrency/BlockOn.h"
#include "concurrency/Task.h"

#include <benchmark/benchmark.h>

#include <mutex>

using namespace ZVFoundation;

static void StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StdMutexLockUnlock);

static void AsyncSemaphoreWaitSignal(benchmark::State& state) {
  AsyncSemaphore semaphore(1);
  // The loop runs inside one task so every wait is awaited for real.
  concurrency::blockOn([&]() -> concurrency::Task<void> {
    for (auto _ : state) {
      co_await semaphore.wait();
      semaphore.signal();
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AsyncSemaphoreWaitSignal);

static void AsyncReadWriteLockReadLockUnlock(benchmark::State& state) {
  AsyncReadWriteLock lock;
  concurrency::blockOn([&]() -> concurrency::Task<void> {
    for (auto _ : state) {
      co_await lock.lock(AsyncReadWriteLock::Mode::reading);
      lock.unlock();
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AsyncReadWriteLockReadLockUnlock);

BENCHMARK_MAIN();
