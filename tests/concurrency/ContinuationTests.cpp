/*
 * Checks that resuming a Continuation wakes its task once with the given value or error, whether
 * the resume or the suspension comes first. The resumed task has to run on its own executor and
 * not inside the call to resume(), whose caller may hold a lock. Copies stand for the same
 * suspension, so one can be handed to another thread and resumed there; a second resume ends the
 * process.
 */
#include "concurrency/BlockOn.h"
#include "concurrency/Continuation.h"
#include "concurrency/Spawn.h"
#include "concurrency/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace concurrency;
using namespace std::chrono_literals;

TEST(Continuation, ResumedBeforeTheSuspensionIsNotLost) {
  Continuation<int> continuation;
  // join() returns before the task is even created, so the 7 has to be stored until the co_await.
  std::thread([continuation]() mutable { continuation.resume(7); }).join();
  int value = blockOn([continuation]() -> Task<int> { co_return co_await continuation; });
  EXPECT_EQ(value, 7);
}

TEST(Continuation, ResumedInsideTheBodyBeforeItReturns) {
  // The body resumes synchronously, while the task is still inside its
  // suspension: it must continue once, on the pool.
  for (int round = 0; round < 200; ++round) {
    int value = blockOn([]() -> Task<int> {
      co_return co_await withCheckedContinuation<int>([](Continuation<int> c) { c.resume(5); });
    });
    ASSERT_EQ(value, 5);
  }
}

TEST(Continuation, CarriesErrorsAndVoid) {
  EXPECT_THROW(blockOn([]() -> Task<void> {
                 co_await withCheckedThrowingContinuation<void>(
                     [](Continuation<void> c) { c.resumeThrowing(std::runtime_error("refused")); });
               }),
               std::runtime_error);
  EXPECT_NO_THROW(blockOn([]() -> Task<void> {
    co_await withCheckedContinuation<void>([](Continuation<void> c) {
      std::thread([c]() mutable { c.resume(); }).detach();
    });
  }));
}

TEST(Continuation, ResumptionFromAForeignThreadHoldingALockIsNeverInline) {
  // The resuming thread holds `mutex` while resuming; the resumed task takes
  // the same mutex. Inline resumption would run the task on the resuming
  // thread inside its critical section.
  std::mutex mutex;
  std::promise<Continuation<void>> handed;
  std::atomic<bool> resumeReturned{false};
  std::thread::id foreign;

  auto handle = spawn([&]() -> Task<bool> {
    co_await withCheckedContinuation<void>([&](Continuation<void> c) { handed.set_value(c); });
    bool inline_ = std::this_thread::get_id() == foreign;
    // Has to return before the lock: the resuming thread already holds the mutex, and locking it
    // again there is undefined behaviour.
    if (inline_) co_return false;
    std::lock_guard lock(mutex);
    // The resumer sets the flag before it releases the mutex, so this reads true.
    co_return resumeReturned.load();
  });

  std::thread resumer([&] {
    foreign = std::this_thread::get_id();
    auto continuation = handed.get_future().get();
    std::lock_guard lock(mutex);
    continuation.resume();
    resumeReturned = true;
  });
  resumer.join();
  EXPECT_TRUE(handle.wait());
}

TEST(Continuation, ResumesOnTheExecutorTheTaskRanOn) {
  ThreadPool pool(1, "test.cont");
  bool onPool = blockOn(
      [&pool]() -> Task<bool> {
        co_await withCheckedContinuation<void>([](Continuation<void> c) {
          // The resume comes from a thread outside the pool, so finding the task on the worker
          // shows that it went back to its executor.
          std::thread([c]() mutable { c.resume(); }).detach();
        });
        co_return pool.isWorkerThread();
      },
      TaskOptions(pool));
  EXPECT_TRUE(onPool);
}

TEST(ContinuationDeathTest, ResumingTwiceIsFatal) {
  // This style runs the statement in a freshly started process, as forking one that already has
  // threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Continuation<int> continuation;
        continuation.resume(1);
        continuation.resume(2);
      },
      "Continuation resumed more than once");
}
