/*
 * Checks the order in which the main queue runs its work and how other threads hand work to it.
 * The fixture's queue takes its time from a ManualClock that advance() moves, so timers of seconds
 * fire without waiting. In the tests with a worker, the worker blocks in sync() until the test's
 * own thread, acting as the main one, drains the queue. The remaining tests build a queue without
 * a clock argument, which runs in real time and refuses advance().
 */
#include "findersync/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace findersync {
namespace {

using namespace std::chrono_literals;

class MainQueueTest : public ::testing::Test {
protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Members are initialised in the order they are declared, so the clock must stay above the queue
  // that receives it.
  MainQueue queue{clock};
};

TEST_F(MainQueueTest, TimersFireInDueOrderAsTheClockAdvances) {
  std::vector<std::string> ran;
  queue.asyncAfter(2s, [&] { ran.push_back("b@2"); });
  queue.asyncAfter(1s, [&] {
    ran.push_back("a@1");
    // Rescheduling from inside a pass, as the polling loops do.
    queue.asyncAfter(1s, [&] { ran.push_back("c@2"); });
  });
  queue.async([&] { ran.push_back("now"); });

  queue.advance(500ms);
  EXPECT_EQ(ran, std::vector<std::string>{"now"});
  // This brings the clock to 2s. a@1 runs at 1s, so the timer it adds is due at 2s like b@2, which
  // goes first because it was queued earlier.
  queue.advance(1500ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "a@1", "b@2", "c@2"}));
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(MainQueueTest, DrainRunsOnlyWhatIsDue) {
  int ran = 0;
  queue.asyncAfter(1s, [&] { ++ran; });
  queue.async([&] { ++ran; });
  EXPECT_EQ(queue.drain(), 1u);
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(queue.nextDueTime());
  // drain() leaves the clock alone, so the timer is still a full second away.
  EXPECT_EQ(*queue.nextDueTime() - clock->now(), Clock::Duration(1s));
}

TEST_F(MainQueueTest, SyncFromAnotherThreadRunsOnTheMainThread) {
  std::atomic<bool> ranOnMain{false};
  std::thread worker;
  int result = 0;
  worker = std::thread([&] {
    result = queue.sync([&] {
      ranOnMain = queue.isCurrent();
      return 42;
    });
  });
  // Waits until the worker has queued its block; a drain before that could find nothing to run,
  // and join() would then never return.
  ASSERT_TRUE(queue.waitForDueWork(10s));
  queue.drain();
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(result, 42);
}

TEST_F(MainQueueTest, SyncPassesFailuresBackToTheCaller) {
  // Called on the queue's own thread with nobody draining, so the block has to run in place.
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);

  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      queue.sync([] { throw std::invalid_argument("far"); });
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(queue.waitForDueWork(10s));
  queue.drain();
  worker.join();
  EXPECT_THROW(std::rethrow_exception(failure), std::invalid_argument);
}

TEST(MainQueueRunTest, RunServesTimersOnTheSteadyClockUntilStopped) {
  MainQueue queue;
  int passes = 0;
  // The function refers to itself by reference in order to reschedule, so it must stay alive until
  // run() returns.
  std::function<void()> pass = [&] {
    if (++passes == 3) {
      queue.stop();
    } else {
      queue.asyncAfter(1ms, pass);
    }
  };
  queue.async(pass);
  std::thread other([&] { queue.async([] {}); });
  queue.run();
  other.join();
  EXPECT_EQ(passes, 3);
}

TEST(MainQueueDeathTest, AdvanceNeedsAManualClock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MainQueue queue;
        queue.advance(std::chrono::seconds(1));
      },
      "manual clock");
}

} // namespace
} // namespace findersync
