/*
 * Checks that sleeps on the two clocks do not end early, that a cancelled one ends with
 * CancellationError, and that the timer they share copes with many deadlines in mixed order. Time
 * checks are mostly lower bounds, because a loaded machine may wake a sleeper late but nothing may
 * wake it early. The last test looks from outside and reads the reactor thread's context switches
 * in /proc to see whether it woke.
 */
#include "concurrency/BlockOn.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "concurrency/DiscardingTaskGroup.h"
#include "concurrency/Spawn.h"
#include "Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace concurrency;
using namespace std::chrono_literals;

namespace {
// Gives nanoseconds, to compare directly with the clock's own count: 2 s and 5 ns become
// 2'000'000'005.
std::int64_t kernelNow(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

template <class Clock> void expectSleepsUntilTheInstant() {
  auto deadline = Clock::now() + 20ms;
  blockOn(Clock::sleep(deadline, 1ms));
  EXPECT_GE(Clock::now(), deadline);
  // Reads the same kernel clock.
  auto kernel = kernelNow(Clock::id);
  // The clock is read after `kernel`, so it cannot be behind it; up to 1 s is allowed for a pause
  // between the two reads.
  EXPECT_LE(Clock::now().time_since_epoch().count() - kernel, 1'000'000'000);
  EXPECT_GE(Clock::now().time_since_epoch().count(), kernel);
}
} // namespace

TEST(Clock, UptimeAndContinuousSleepUntilTheirInstant) {
  static_assert(UptimeClock::id == CLOCK_MONOTONIC);
  static_assert(ContinuousClock::id == CLOCK_BOOTTIME);
  expectSleepsUntilTheInstant<UptimeClock>();
  expectSleepsUntilTheInstant<ContinuousClock>();
}

TEST(Clock, InstantInThePastReturnsAtOnce) {
  auto begin = UptimeClock::now();
  blockOn(UptimeClock::sleep(begin - 1h));
  // A default time point is the clock's zero, which has passed as well.
  blockOn(ContinuousClock::sleep(ContinuousClock::time_point{}));
  EXPECT_LT(UptimeClock::now() - begin, 5s);
}

TEST(Clock, CancellationEndsASleepWithCancellationError) {
  // The cancel may come before the sleep begins or during it; both have to end in the same error.
  auto handle = spawn(ContinuousClock::sleep(1h));
  handle.cancel();
  EXPECT_THROW(handle.wait(), CancellationError);
}

TEST(Clock, AlreadyCancelledTaskFailsEvenAPastDeadline) {
  Gate gate;
  auto handle = spawn([&]() -> Task<void> {
    co_await gate.park();
    // The deadline passed a second ago, so the sleep has nothing to wait for; the cancellation
    // still has to win.
    co_await UptimeClock::sleep(UptimeClock::now() - 1s);
  });
  gate.waitParked();
  handle.cancel();
  gate.open();
  EXPECT_THROW(handle.wait(), CancellationError);
}

TEST(Clock, ManyConcurrentSleepsOnBothClocksEachWakeAtTheirInstant) {
  // Far more sleepers than a process has descriptors to spare per sleep.
  constexpr int kSleepers = 3000;
  auto early = blockOn([]() -> Task<int> {
    std::atomic<int> early{0};
    co_await withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
      for (int i = 0; i < kSleepers; ++i) {
        group.addTask([&early, i]() -> Task<void> {
          // Waits run from 0 to 4.9 ms (i = 49 gives 4900 µs) and repeat every 50 sleepers, so
          // many deadlines lie close together on both clocks.
          auto wait = std::chrono::microseconds(100 * (i % 50));
          if (i % 2) {
            auto until = UptimeClock::now() + wait;
            co_await UptimeClock::sleep(until);
            if (UptimeClock::now() < until) ++early;
          } else {
            auto until = ContinuousClock::now() + wait;
            co_await ContinuousClock::sleep(until);
            if (ContinuousClock::now() < until) ++early;
          }
        });
      }
      co_return;
    });
    co_return early.load();
  });
  EXPECT_EQ(early, 0);
}

TEST(Clock, SleepsAddedOrCancelledOutOfOrderStillWakeOnTime) {
  // The shared timer is armed for an hour, then for an earlier sleep that is
  // cancelled, and must still wake the one after it.
  auto late = spawn(UptimeClock::sleep(1h));
  auto start = UptimeClock::now();
  auto cancelled = spawn(UptimeClock::sleep(start + 20ms));
  auto kept = spawn(UptimeClock::sleep(start + 40ms));
  cancelled.cancel();
  EXPECT_THROW(cancelled.wait(), CancellationError);
  EXPECT_NO_THROW(kept.wait());
  EXPECT_GE(UptimeClock::now(), start + 40ms);
  // The wake-ups for the two earlier deadlines must not have released the hour-long sleep.
  EXPECT_FALSE(late.isDone());
  late.cancel();
  EXPECT_THROW(late.wait(), CancellationError);
}

// A cancelled sleep takes its deadline off the timer: an idle process is not woken at the
// instant nobody waits for any more.
TEST(Clock, ACancelledSleepDoesNotWakeTheReactorAtItsInstant) {
  auto switches = []() -> long {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      // Linux keeps 15 characters of a thread name, which this one just fills.
      if (comm != "orvelfs.reactor") continue;
      std::ifstream status(task.path() / "status");
      long total = 0;
      // Two lines match, voluntary and nonvoluntary switches, and their counts are added up.
      for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
      return total;
    }
    return -1;
  };
  auto sleeper = spawn(UptimeClock::sleep(300ms));
  // Armed before it is cancelled.
  std::this_thread::sleep_for(50ms);
  sleeper.cancel();
  EXPECT_THROW(sleeper.wait(), CancellationError);
  // The reactor has gone back to waiting.
  std::this_thread::sleep_for(50ms);
  const long before = switches();
  ASSERT_GE(before, 0) << "no reactor thread";
  // Counting starts about 100 ms after the sleep began and lasts 450 ms, so it spans the cancelled
  // instant at 300 ms.
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(switches() - before, 0) << "the reactor woke for a cancelled sleep";
}
