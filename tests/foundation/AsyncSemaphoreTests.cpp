/*
 * Pins down how AsyncSemaphore hands out permits and how AsyncProtected guards a value across
 * suspension points. The semaphore tests start waiters on the executor of SerialTasks and call
 * settle(), so that a waiter is known to be parked before the next signal or cancel. The
 * AsyncProtected tests run bodies through withLock and then look at the value again through a
 * second withLock or through unwrap, after which any further access is fatal.
 */
#include "AsyncTestSupport.h"

#include "ZVFoundation/AsyncProtected.h"
#include "ZVFoundation/AsyncSemaphore.h"

#include "concurrency/Cancellation.h"
#include "concurrency/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ZVFoundation;
using concurrency::Task;
using foundationtest::SerialTasks;
using foundationtest::awaitHandle;

TEST(AsyncSemaphore, PermitsPassWithoutWaitingUntilExhausted) {
  AsyncSemaphore semaphore(0);
  SerialTasks tasks;
  std::atomic<int> passed = 0;
  auto waiter = [&]() -> Task<void> {
    co_await semaphore.wait();
    ++passed;
  };
  auto first = tasks.start(waiter);
  tasks.settle();
  EXPECT_EQ(passed, 0) << "the first wait on zero permits must suspend";
  semaphore.signal();
  awaitHandle(first);
  EXPECT_EQ(passed, 1);

  // Both signals arrive while nobody waits, so the semaphore has to store two permits. The
  // executor starts the three tasks in order, so second and third take the permits and fourth is
  // the one left suspended.
  semaphore.signal();
  semaphore.signal();
  auto second = tasks.start(waiter);
  auto third = tasks.start(waiter);
  auto fourth = tasks.start(waiter);
  tasks.settle();
  awaitHandle(second);
  awaitHandle(third);
  EXPECT_EQ(passed, 3);
  EXPECT_FALSE(fourth.isDone());
  semaphore.signal();
  awaitHandle(fourth);
  EXPECT_EQ(passed, 4);
}

TEST(AsyncSemaphore, WaitersResumeInArrivalOrderAndIgnoreCancellation) {
  AsyncSemaphore semaphore(0);
  SerialTasks tasks;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<concurrency::TaskHandle<bool>> handles;
  for (int i = 0; i < 5; ++i) {
    handles.push_back(tasks.start([&, i]() -> Task<bool> {
      co_await semaphore.wait();
      std::lock_guard lock(mutex);
      order.push_back(i);
      co_return concurrency::isCancelled();
    }));
    tasks.settle(); // queued one after the other
  }
  handles[1].cancel();
  tasks.settle();
  EXPECT_FALSE(handles[1].isDone()) << "cancellation must not end the wait";
  for (int i = 0; i < 5; ++i) semaphore.signal();
  for (auto& handle : handles) awaitHandle(handle);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The handle yields what isCancelled() returned after the wait, so true shows that the
  // cancellation had arrived and that wait() still returned normally.
  EXPECT_TRUE(awaitHandle(handles[1])) << "the cancelled waiter got its permit like any other";
}

TEST(AsyncSemaphoreDeathTest, NegativeInitialValueStops) {
  // The threadsafe style runs the test binary anew for the dying child instead of only forking,
  // which matters when the process may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AsyncSemaphore(-1), "");
}

TEST(AsyncProtected, SuspendingSectionsRunOneAtATime) {
  AsyncProtected<std::vector<std::string>> log(std::vector<std::string>{});
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  auto section = [&](std::string name) -> Task<void> {
    // Named first: g++ 12 relocates a temporary of a co_await expression bitwise,
    // which breaks a captured short string.
    auto body = [&, name](std::vector<std::string>& entries) -> Task<void> {
      // The count passes 1 only if a section enters while another is still suspended in the sleep
      // below.
      if (++inside > 1) ++overlaps;
      entries.push_back(name + " in");
      co_await concurrency::sleepFor(std::chrono::milliseconds(2)); // suspends while holding the section
      entries.push_back(name + " out");
      --inside;
    };
    co_await log.withLock(std::move(body));
  };
  std::vector<concurrency::TaskHandle<void>> handles;
  // The closure outlives all handles and its name parameter is held by value in the coroutine
  // frame, so no task reads a dead string.
  for (int i = 0; i < 6; ++i) handles.push_back(concurrency::spawn(section("s" + std::to_string(i))));
  for (auto& handle : handles) awaitHandle(handle);
  EXPECT_EQ(overlaps, 0);
  auto entries = concurrency::blockOn(log.unwrap());
  ASSERT_EQ(entries.size(), 12u);
  // Six sections leave twelve entries, and each pair must carry one name: "s3 in" and "s3 out"
  // both begin with "s3". Two characters are enough because i stays below 10.
  for (std::size_t i = 0; i < entries.size(); i += 2)
    EXPECT_EQ(entries[i].substr(0, 2), entries[i + 1].substr(0, 2)) << "sections interleaved";
}

TEST(AsyncProtected, FailingBodyReleasesSectionAndKeepsChanges) {
  AsyncProtected<int> value(1);
  auto failing = value.withLock([](int& v) -> Task<void> {
    v = 5;
    throw std::runtime_error("body failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call instead of travelling through the task.
    co_return;
  });
  EXPECT_THROW(concurrency::blockOn(std::move(failing)), std::runtime_error);
  // Entering again shows that the section was released, and reading 5 rather than 1 shows that
  // nothing was rolled back.
  int seen = concurrency::blockOn(value.withLock([](int& v) -> Task<int> { co_return v; }));
  EXPECT_EQ(seen, 5);
}

TEST(AsyncProtected, IsolatedSectionRunsOnTheIsolation) {
  AsyncProtected<int> value(3);
  concurrency::SerialExecutor actor("foundation.tests.actor");
  bool onActor = false;
  int result = concurrency::blockOn(value.withLock(&actor, [&](concurrency::Executor* isolation, int& v) -> Task<int> {
    // A plain bool is enough here, since blockOn returns only after the body has ended.
    onActor = isolation == &actor && actor.isCurrent();
    co_return v * 2;
  }));
  EXPECT_TRUE(onActor);
  EXPECT_EQ(result, 6);
}

TEST(AsyncProtectedDeathTest, AccessAfterUnwrapIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AsyncProtected<int> value(1);
        concurrency::blockOn(value.unwrap());
        concurrency::blockOn(value.withLock([](int&) -> Task<void> { co_return; }));
      },
      "Protected value has been unwrapped");
}
