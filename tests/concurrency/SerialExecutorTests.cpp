#include "concurrency/BlockOn.h"
#include "concurrency/Continuation.h"
#include "concurrency/DiscardingTaskGroup.h"
#include "concurrency/ExecutorHop.h"
#include "concurrency/SerialExecutor.h"
#include "concurrency/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <stdexcept>
#include <vector>

using namespace concurrency;
using namespace std::chrono_literals;

TEST(SerialExecutor, RunsJobsOneAtATimeInOrder) {
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  {
    SerialExecutor queue("test.order");
    for (int i = 0; i < 500; ++i) {
      queue.async([&, i] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        inside.fetch_sub(1);
      });
    }
    // sync waits for everything enqueued before it.
    EXPECT_EQ(queue.sync([&] { return order.size(); }), 500u);
  }
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialExecutor, SyncRethrowsAndKnowsItsQueue) {
  SerialExecutor queue("test.sync");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
  EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(queue.label(), "test.sync");
}

TEST(SerialExecutor, RunOnIsolatesAcrossSuspensionsAndReturnsHome) {
  // Many tasks update unguarded state from the queue and suspend in between:
  // each resumption must come back on the queue, never beside another job.
  SerialExecutor actor("test.actor");
  ThreadPool home(2, "test.home");
  long counter = 0; // guarded only by the queue
  std::atomic<bool> allIsolated{true};
  blockOn(
      [&]() -> Task<void> {
        co_await withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
          for (int i = 0; i < 50; ++i) {
            group.addTask([&]() -> Task<void> {
              co_await runOn(actor, [&]() -> Task<void> {
                for (int step = 0; step < 20; ++step) {
                  co_await withCheckedContinuation<void>([](Continuation<void> c) { c.resume(); });
                  if (!actor.isCurrent()) allIsolated = false;
                  ++counter;
                }
              });
              if (!home.isWorkerThread()) allIsolated = false;
            });
          }
          co_return;
        });
      },
      TaskOptions(home));
  EXPECT_TRUE(allIsolated.load());
  EXPECT_EQ(counter, 1000);
}

TEST(SerialExecutor, MainQueueRunsOnTheMainThreadWhileItServes) {
  // The test body runs on the main thread, which counts as the main queue.
  auto& main = mainExecutor();
  ASSERT_EQ(::syscall(SYS_gettid), ::getpid());
  EXPECT_TRUE(main.isCurrent());
  main.assertIsolated();
  // blockOn on the main thread serves the main queue: a task can hop there.
  std::thread::id mainThread = std::this_thread::get_id();
  auto ranOnMain = blockOn([&]() -> Task<bool> {
    bool offMain = !main.isCurrent() && std::this_thread::get_id() != mainThread;
    bool onMain = co_await runOn(main, [&]() -> Task<bool> {
      co_return main.isCurrent() && std::this_thread::get_id() == mainThread;
    });
    co_return offMain && onMain && !main.isCurrent();
  });
  EXPECT_TRUE(ranOnMain);
}

TEST(SerialExecutor, MainQueueJobsWaitUntilTheMainThreadServes) {
  std::atomic<bool> ran{false};
  std::thread other([&] { mainExecutor().async([&] { ran = true; }); });
  other.join();
  // Served by the next blockOn on the main thread, before its task ends.
  blockOn([&]() -> Task<void> {
    co_await runOn(mainExecutor(), []() -> Task<void> { co_return; });
  });
  EXPECT_TRUE(ran.load());
}

TEST(SerialExecutorDeathTest, IsolationAssertionFailsOffTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { mainExecutor().assertIsolated(); }).join(), "Incorrect actor executor assumption");
}
