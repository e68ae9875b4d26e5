/*
 * Tests the broker on its own, with integer keys and string values in place of identifiers and
 * endpoints. An advertiser and a discoverer of the same key complete each other; until then each
 * waits in a spawned task, and its wait can end by override, deadline, cancellation or the
 * broker's destruction. Since spawned tasks start in no fixed order, tests poll the waiting count
 * before starting a party that must come second.
 */
#include "ZVBroker/Broker.h"

#include "concurrency/BlockOn.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "concurrency/Continuation.h"
#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/TaskHandle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ZVBroker {
namespace {

using namespace std::chrono_literals;
using Clock = concurrency::ContinuousClock;
using TestBroker = Broker<int, std::string>;

template <class T> T awaitHandle(const concurrency::TaskHandle<T>& handle) {
  return concurrency::blockOn([handle]() -> concurrency::Task<T> { co_return co_await handle.value(); });
}

// Polls every millisecond and gives up after the limit, so a condition that never holds fails the
// test instead of hanging it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The deadline is a fixed point in time counted from this call, not from the moment the spawned
// task begins to wait. As a default argument it is computed afresh for each call.
std::optional<Clock::time_point> after(std::chrono::nanoseconds length) { return Clock::now() + length; }

concurrency::TaskHandle<void> advertise(TestBroker& broker, int key, std::string value,
                                        std::optional<Clock::time_point> deadline = after(60s)) {
  // The key and value are copied because the task may run after this function returns. The broker
  // is held by reference and must stay alive until the task has finished with it.
  return concurrency::spawn([&broker, key, value, deadline]() { return broker.advertise(key, value, deadline, Clock{}); });
}

concurrency::TaskHandle<std::string> discover(TestBroker& broker, int key,
                                              std::optional<Clock::time_point> deadline = after(60s)) {
  return concurrency::spawn([&broker, key, deadline]() { return broker.discover(key, deadline, Clock{}); });
}

// An empty result means the task succeeded. Exceptions other than BrokerError, such as a
// cancellation, pass through to the test.
template <class T> std::optional<BrokerError::Case> failureOf(const concurrency::TaskHandle<T>& handle) {
  try {
    awaitHandle(handle);
  } catch (const BrokerError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(Broker, TheSecondPartyOfEitherSideCompletesBoth) {
  // Runs once with the advertiser waiting first and once with the discoverer, as either may arrive
  // first.
  for (bool advertiserFirst : {true, false}) {
    TestBroker broker;
    std::optional<concurrency::TaskHandle<void>> advertiser;
    std::optional<concurrency::TaskHandle<std::string>> discoverer;
    if (advertiserFirst) advertiser = advertise(broker, 1, "endpoint");
    else discoverer = discover(broker, 1);
    ASSERT_TRUE(eventually([&] { return broker.waitingCount() == 1; }));
    if (advertiserFirst) discoverer = discover(broker, 1);
    else advertiser = advertise(broker, 1, "endpoint");
    EXPECT_EQ(awaitHandle(*discoverer), "endpoint");
    EXPECT_NO_THROW(awaitHandle(*advertiser));
    EXPECT_EQ(broker.waitingCount(), 0u);
  }
}

TEST(Broker, ANewerWaiterOfTheSameSideOverridesTheOlder) {
  TestBroker broker;
  auto first = advertise(broker, 1, "old");
  ASSERT_TRUE(eventually([&] { return broker.waitingCount() == 1; }));
  auto second = advertise(broker, 1, "new");
  // The override reaches the older waiter while the newer one is still unmatched, so it does not
  // depend on a discoverer coming.
  EXPECT_EQ(failureOf(first), BrokerError::Case::overridden);
  EXPECT_EQ(awaitHandle(discover(broker, 1)), "new");
  EXPECT_NO_THROW(awaitHandle(second));

  // The same rule on the other side, with a fresh key: the newer discoverer receives the value and
  // the older one fails.
  auto olderDiscoverer = discover(broker, 2);
  ASSERT_TRUE(eventually([&] { return broker.waitingCount() == 1; }));
  auto newerDiscoverer = discover(broker, 2);
  EXPECT_EQ(failureOf(olderDiscoverer), BrokerError::Case::overridden);
  awaitHandle(advertise(broker, 2, "value"));
  EXPECT_EQ(awaitHandle(newerDiscoverer), "value");
}

TEST(Broker, AWaiterWithoutCounterpartTimesOutAndLeavesNothingBehind) {
  TestBroker broker;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(advertise(broker, 1, "value", after(200ms))), BrokerError::Case::timeout);
  // A timeout must not come early; how late it comes is left open.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(broker.waitingCount(), 0u);
  // The value went with its entry: a later discoverer waits on its own.
  EXPECT_EQ(failureOf(discover(broker, 1, after(100ms))), BrokerError::Case::timeout);
}

TEST(Broker, AnEndpointIsHandedOutOncePerAdvertisement) {
  TestBroker broker;
  auto advertiser = advertise(broker, 1, "value");
  // No wait for registration is needed, as either order of arrival completes the pair.
  EXPECT_EQ(awaitHandle(discover(broker, 1)), "value");
  awaitHandle(advertiser);
  // The first discoverer used the value up, so a second one finds nothing and runs into its own
  // deadline.
  EXPECT_EQ(failureOf(discover(broker, 1, after(100ms))), BrokerError::Case::timeout);
}

TEST(Broker, KeysDoNotAffectEachOther) {
  TestBroker broker;
  auto one = advertise(broker, 1, "one");
  auto two = advertise(broker, 2, "two");
  ASSERT_TRUE(eventually([&] { return broker.waitingCount() == 2; }));
  EXPECT_EQ(awaitHandle(discover(broker, 2)), "two");
  awaitHandle(two);
  // Completing key 2 must leave the waiter of key 1 untouched.
  EXPECT_FALSE(one.isDone());
  EXPECT_EQ(awaitHandle(discover(broker, 1)), "one");
  awaitHandle(one);
}

TEST(Broker, AReplacedEntryKeepsItsOwnDeadline) {
  TestBroker broker;
  auto first = advertise(broker, 1, "old", after(300ms));
  ASSERT_TRUE(eventually([&] { return broker.waitingCount() == 1; }));
  auto second = advertise(broker, 1, "new", after(60s));
  EXPECT_EQ(failureOf(first), BrokerError::Case::overridden);
  // Long past the first deadline, the newer advertisement still waits.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(second.isDone());
  EXPECT_EQ(awaitHandle(discover(broker, 1)), "new");
  awaitHandle(second);
}

TEST(Broker, ACancelledWaiterIsDroppedAndNeverMatched) {
  for (bool cancelledSide : {false, true}) { // false: a discoverer leaves; true: an advertiser
    TestBroker broker;
    std::optional<concurrency::TaskHandle<void>> leavingAdvertiser;
    std::optional<concurrency::TaskHandle<std::string>> leavingDiscoverer;
    if (cancelledSide) leavingAdvertiser = advertise(broker, 1, "gone");
    else leavingDiscoverer = discover(broker, 1);
    ASSERT_TRUE(eventually([&] { return broker.waitingCount() == 1; }));
    if (cancelledSide) leavingAdvertiser->cancel();
    else leavingDiscoverer->cancel();
    if (cancelledSide) EXPECT_THROW(awaitHandle(*leavingAdvertiser), concurrency::CancellationError);
    else EXPECT_THROW(awaitHandle(*leavingDiscoverer), concurrency::CancellationError);
    // Read without polling: the entry must already be gone when the cancelled waiter sees its
    // exception.
    EXPECT_EQ(broker.waitingCount(), 0u);

    // The counterpart that comes next waits for a party that is still there.
    if (cancelledSide) {
      auto discoverer = discover(broker, 1);
      ASSERT_TRUE(eventually([&] { return broker.waitingCount() == 1; }));
      // Still pending, so it was not handed the value "gone" from the advertiser that was
      // cancelled.
      EXPECT_FALSE(discoverer.isDone());
      awaitHandle(advertise(broker, 1, "here"));
      EXPECT_EQ(awaitHandle(discoverer), "here");
    } else {
      auto advertiser = advertise(broker, 1, "value");
      ASSERT_TRUE(eventually([&] { return broker.waitingCount() == 1; }));
      EXPECT_FALSE(advertiser.isDone());
      EXPECT_EQ(awaitHandle(discover(broker, 1)), "value");
      awaitHandle(advertiser);
    }
  }
}

TEST(Broker, AWaiterCancelledBeforeItRegistersNeverWaits) {
  TestBroker broker;
  // The gate holds the task before its call to discover. Cancelling first and opening the gate
  // second ensures that discover starts in a task that is already cancelled.
  concurrency::Continuation<void> gate;
  auto handle = concurrency::spawn([&broker, gate]() -> concurrency::Task<std::string> {
    auto opened = gate.operator co_await();
    co_await opened;
    auto discovering = broker.discover(1, after(60s), Clock{});
    co_return co_await std::move(discovering);
  });
  handle.cancel();
  gate.resume();
  EXPECT_THROW(awaitHandle(handle), concurrency::CancellationError);
  // No entry may remain, since the cancellation came before there was a waiter to remove.
  EXPECT_EQ(broker.waitingCount(), 0u);
}

TEST(Broker, DestroyingTheBrokerFailsWhoeverStillWaits) {
  auto broker = std::make_unique<TestBroker>();
  auto advertiser = advertise(*broker, 1, "value");
  // Different keys, so the two cannot complete each other and both are waiting when the broker
  // goes.
  auto discoverer = discover(*broker, 2);
  ASSERT_TRUE(eventually([&] { return broker->waitingCount() == 2; }));
  broker.reset();
  EXPECT_THROW(awaitHandle(advertiser), concurrency::CancellationError);
  EXPECT_THROW(awaitHandle(discoverer), concurrency::CancellationError);
}

} // namespace
} // namespace ZVBroker
