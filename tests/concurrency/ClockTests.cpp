#include "concurrency/BlockOn.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "concurrency/Spawn.h"
#include "Gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace concurrency;
using namespace std::chrono_literals;

namespace {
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
  blockOn(ContinuousClock::sleep(ContinuousClock::time_point{}));
  EXPECT_LT(UptimeClock::now() - begin, 5s);
}

TEST(Clock, CancellationEndsASleepWithCancellationError) {
  auto handle = spawn(ContinuousClock::sleep(1h));
  handle.cancel();
  EXPECT_THROW(handle.wait(), CancellationError);
}

TEST(Clock, AlreadyCancelledTaskFailsEvenAPastDeadline) {
  Gate gate;
  auto handle = spawn([&]() -> Task<void> {
    co_await gate.park();
    co_await UptimeClock::sleep(UptimeClock::now() - 1s);
  });
  gate.waitParked();
  handle.cancel();
  gate.open();
  EXPECT_THROW(handle.wait(), CancellationError);
}
