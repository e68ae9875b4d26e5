/*
 * Drives deferred tasks, start signals, watchdog cancellation, results that capture errors, and a
 * shareable async iterator from ordinary synchronous test bodies. Each test starts coroutines and
 * then blocks on their handles or through blockOn, so a task's return value or exception surfaces
 * in the test thread. Many closures capture locals of the test by reference, so their tasks have
 * to finish before those locals go out of scope. Deadlines are either already past, far away, or
 * short with a margin, which keeps the outcomes independent of machine speed.
 */
#include "AsyncTestSupport.h"

#include "ZVFoundation/Result.h"
#include "ZVFoundation/SendableAsyncIterator.h"
#include "ZVFoundation/TaskDeferred.h"
#include "ZVFoundation/TaskDeferredSignal.h"

#include "concurrency/AsyncStream.h"
#include "concurrency/Cancellation.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ZVFoundation;
using namespace std::chrono_literals;
using concurrency::Task;
using foundationtest::awaitHandle;
using foundationtest::SerialTasks;
using Uptime = concurrency::UptimeClock;

TEST(TaskDeferred, PastDeadlineRunsAtOnce) {
  auto handle = deferred(Uptime::now() - 1s, std::nullopt, []() -> Task<int> { co_return 4; });
  EXPECT_EQ(awaitHandle(handle), 4);
  auto onClock = deferred(concurrency::ContinuousClock::now() - 1s, std::nullopt, concurrency::ContinuousClock{},
                          std::nullopt, []() -> Task<int> { co_return 5; });
  EXPECT_EQ(awaitHandle(onClock), 5);
}

TEST(TaskDeferred, CancelledBeforeDeadlineNeverRunsTheOperation) {
  std::atomic<bool> ran = false;
  // The deadline is a minute off, so only the cancellation can end the wait promptly.
  auto handle = deferred(Uptime::now() + 60s, std::nullopt, [&]() -> Task<void> {
    ran = true;
    co_return;
  });
  handle.cancel();
  EXPECT_THROW(awaitHandle(handle), concurrency::CancellationError);
  EXPECT_FALSE(ran);
}

TEST(TaskDeferred, StartSignalRunsTheOperationOnlyAfterTheSignal) {
  SerialTasks tasks;
  std::atomic<bool> ran = false;
  auto [handle, signal] = deferredUntilSignal(std::nullopt, [&]() -> Task<bool> {
    ran = true;
    // Returning the flag from inside the operation lets the test see the cancellation as the task
    // itself saw it.
    co_return concurrency::isCancelled();
  });
  tasks.settle();
  EXPECT_FALSE(ran);
  handle.cancel(); // does not end the wait for the signal
  signal();
  EXPECT_TRUE(awaitHandle(handle)) << "the operation runs and sees its task cancelled";

  // Signalled before the task could start waiting: it runs at once.
  auto [early, earlySignal] = deferredUntilSignal(std::nullopt, []() -> Task<int> { co_return 9; });
  earlySignal();
  EXPECT_EQ(awaitHandle(early), 9);
}

TEST(TaskDeferred, WatchdogCancelsOnlyATaskThatOutlivesItsDeadline) {
  using Clock = concurrency::UptimeClock;
  auto quick = concurrency::spawn([]() -> Task<int> { co_return 1; });
  EXPECT_EQ(awaitHandle(quick), 1);
  // The margin lets a loaded machine end the watchdog's sleep before its deadline.
  cancel(quick, Clock::now() + 200ms, std::nullopt, Clock{});
  // Sleeping 300ms against a 200ms deadline leaves 100ms for the watchdog to pass its deadline
  // before quick is checked.
  auto later = concurrency::spawn([]() -> Task<void> {
    auto pause = concurrency::sleepFor(300ms);
    co_await std::move(pause);
  });
  awaitHandle(later);
  EXPECT_FALSE(quick.isCancelled());

  // Runs until cancelled; the watchdog is armed once it runs, so that a late start on a
  // loaded machine is not taken for a task cancelled before it began.
  std::atomic<int> rounds = 0;
  auto slow = concurrency::spawn([&rounds]() -> Task<int> {
    while (!concurrency::isCancelled()) {
      ++rounds;
      auto pause = concurrency::sleepFor(1ms);
      // Cancellation ends the sleep by throwing. Swallowing it lets the loop condition end the
      // task, so awaiting it yields the count instead of an exception.
      try {
        co_await std::move(pause);
      } catch (const concurrency::CancellationError&) {
      }
    }
    co_return rounds.load();
  });
  auto bound = std::chrono::steady_clock::now() + 60s;
  while (rounds.load() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  ASSERT_GT(rounds.load(), 0) << "the task never ran";
  EXPECT_FALSE(slow.isCancelled());
  cancel(slow, Clock::now() + 10ms, std::nullopt, Clock{});
  // At least one round was counted before the watchdog was armed, so the result cannot be zero.
  EXPECT_GT(awaitHandle(slow), 0);
  EXPECT_TRUE(slow.isCancelled());
}

TEST(Result, CatchingKeepsValueOrTheSameError) {
  struct MyError {
    int code;
  };
  auto ok = concurrency::blockOn(Result<int, MyError>::catching([]() -> Task<int> { co_return 3; }));
  ASSERT_TRUE(ok.isSuccess());
  EXPECT_EQ(ok.get(), 3);
  auto failed = concurrency::blockOn(Result<int, MyError>::catching([]() -> Task<int> {
    throw MyError{7};
    // Never reached, but it makes the lambda a coroutine: the throw then happens inside the task,
    // not while the lambda is being called.
    co_return 0;
  }));
  ASSERT_TRUE(failed.isFailure());
  EXPECT_EQ(failed.error().code, 7);
  auto anyError = concurrency::blockOn(Result<void>::catching([]() -> Task<void> {
    throw std::runtime_error("x");
    co_return;
  }));
  ASSERT_TRUE(anyError.isFailure());
  EXPECT_THROW(anyError.get(), std::runtime_error);
}

namespace {
// An iterator over 0..n-1 that fails once at `failAt`.
struct Counting {
  int next_ = 0;
  int limit;
  // The default of -1 never matches, since next_ starts at 0 and only grows.
  int failAt = -1;
  Task<std::optional<int>> next() {
    // Throwing leaves next_ where it was and disarms failAt, so the following call yields the
    // element that failed. With {0, 2, 1} the calls give 0, an exception, 1, then nullopt.
    if (next_ == failAt) {
      failAt = -1;
      throw std::runtime_error("iterator failed");
    }
    // The end does not advance next_, so asking again after the end gives nullopt again.
    if (next_ >= limit) co_return std::nullopt;
    co_return next_++;
  }
};
} // namespace

TEST(SendableAsyncIterator, CopiesShareOneSequence) {
  SendableAsyncIterator<int> first(Counting{0, 3});
  SendableAsyncIterator<int> second = first;
  std::mutex mutex;
  // A multiset keeps duplicates: copies that each counted for themselves would leave every number
  // in it twice.
  std::multiset<int> seen;
  // The coroutines reach mutex and seen through this closure, so drain must outlive both tasks.
  auto drain = [&](SendableAsyncIterator<int> iterator) -> Task<int> {
    int ends = 0;
    for (;;) {
      auto taking = iterator.next();
      std::optional<int> element = co_await std::move(taking);
      if (!element) break;
      // Taken only after the await and released at the end of each round, so the lock is never
      // held across a suspension.
      std::lock_guard lock(mutex);
      seen.insert(*element);
    }
    auto again = iterator.next();
    if (!(co_await std::move(again))) ++ends;
    co_return ends;
  };
  auto a = concurrency::spawn(drain(first));
  auto b = concurrency::spawn(drain(second));
  EXPECT_EQ(awaitHandle(a), 1);
  EXPECT_EQ(awaitHandle(b), 1);
  EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2}));
}

TEST(SendableAsyncIterator, FailurePropagatesAndTheNextCallAsksAgain) {
  SendableAsyncIterator<int> iterator(Counting{0, 2, 1});
  auto next = [&]() -> Task<std::optional<int>> {
    auto taking = iterator.next();
    co_return co_await std::move(taking);
  };
  EXPECT_EQ(concurrency::blockOn(next), 0);
  EXPECT_THROW(concurrency::blockOn(next), std::runtime_error);
  EXPECT_EQ(concurrency::blockOn(next), 1);
  EXPECT_EQ(concurrency::blockOn(next), std::nullopt);
}

TEST(TaskDeferredDeathTest, SecondSignalIsFatal) {
  // This style runs the death test in a freshly executed process, which matters when other threads
  // may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pair is created inside the statement, so both signals happen in the child process: the
  // first is legitimate, the second must end it.
  EXPECT_DEATH(
      {
        auto started = deferredUntilSignal(std::nullopt, []() -> Task<void> { co_return; });
        started.second();
        started.second();
      },
      "");
}
