/*
 * Checks the one-shot future: a result resolved through the promise reaches one waiter, once,
 * whichever side comes first. make() yields the two ends; the small coroutines below wait on the
 * future through value() or through get() with a deadline, and are driven by blockOn() or started
 * on SerialTasks. A wait ended by its deadline or by cancellation leaves the future ready for
 * another wait, and many tests lean on this by reusing the same future. The comments naming rows
 * give the state, the event and the state that follows.
 */
#include "AsyncTestSupport.h"

#include "ZVFoundation/AsyncFuture.h"

#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace ZVFoundation;
using namespace std::chrono_literals;
using concurrency::Task;
using foundationtest::SerialTasks;
using foundationtest::awaitHandle;

namespace {

using IntFuture = AsyncFuture<int>;

// Far enough away that a test which reaches it has gone wrong; the result or a cancellation is
// meant to end the wait first.
DispatchTime farFuture() { return concurrency::UptimeClock::now() + 60s; }
// The present moment is already over by the time get() looks at it.
DispatchTime alreadyPassed() { return concurrency::UptimeClock::now(); }

// The pointer is taken by value so that the coroutine's frame keeps the future alive while it is
// suspended.
Task<int> getValue(std::shared_ptr<IntFuture> future) { co_return co_await future->value(); }
// With no onTimeout, reaching the deadline throws CancellationError; otherwise the handler's
// return value or exception becomes the outcome.
Task<int> getBefore(std::shared_ptr<IntFuture> future, DispatchTime deadline, IntFuture::OnTimeout onTimeout = {}) {
  co_return co_await future->get(deadline, std::move(onTimeout));
}

struct MyError {
  int code;
};

} // namespace

// Rows: neutral+resolve -> resolved; resolved+value/get -> finished without suspending.
TEST(AsyncFuture, ResultStoredBeforeWaitIsReturnedAtOnce) {
  for (bool viaGet : {false, true}) {
    auto [future, promise] = IntFuture::make();
    promise.resolveReturning(7);
    int value = 0;
    if (viaGet) value = concurrency::blockOn(getBefore(future, farFuture()));
    else value = concurrency::blockOn(getValue(future));
    EXPECT_EQ(value, 7);
  }
}

// Rows: neutral+value/get -> waiting; waiting+resolve -> finished (the get's timer is cancelled).
TEST(AsyncFuture, WaiterReceivesResultResolvedLater) {
  for (bool viaGet : {false, true}) {
    SerialTasks tasks;
    auto [future, promise] = IntFuture::make();
    std::optional<concurrency::TaskHandle<int>> started;
    if (viaGet) started.emplace(tasks.start(getBefore(future, farFuture())));
    else started.emplace(tasks.start(getValue(future)));
    auto waiter = *started;
    // Lets the task run until it suspends; without this, isDone() could be false merely because
    // the task had not begun.
    tasks.settle();
    EXPECT_FALSE(waiter.isDone());
    // Resolves from a foreign thread, and the join makes sure this has happened before the waiter
    // is awaited.
    std::thread([promise = promise] { promise.resolveReturning(42); }).join();
    EXPECT_EQ(awaitHandle(waiter), 42);
  }
}

TEST(AsyncFuture, FailureReachesTheWaiterWithItsType) {
  auto [future, promise] = AsyncFuture<int, MyError>::make();
  promise.resolveThrowing(MyError{3});
  try {
    // The coroutine reaches f through the lambda object, which lives until the end of this
    // statement and so outlasts blockOn().
    concurrency::blockOn([f = future]() -> Task<int> { co_return co_await f->value(); });
    FAIL() << "expected MyError";
  } catch (const MyError& error) {
    EXPECT_EQ(error.code, 3);
  }
}

// Row: waiting+cancel by deadline -> neutral; the late result is kept for the next wait.
TEST(AsyncFuture, DeadlineGivesOnTimeoutOutcomeAndKeepsLateResult) {
  auto [future, promise] = IntFuture::make();
  // Three waits in a row time out on one future. Each must withdraw its waiter completely, since a
  // wait that finds another one in place is fatal.
  EXPECT_EQ(concurrency::blockOn(getBefore(future, alreadyPassed(), [] { return -1; })), -1);
  EXPECT_THROW(concurrency::blockOn(getBefore(future, alreadyPassed())), concurrency::CancellationError);
  EXPECT_THROW(concurrency::blockOn(getBefore(future, alreadyPassed(), []() -> int { throw MyError{9}; })), MyError);
  promise.resolveReturning(5);
  EXPECT_EQ(concurrency::blockOn(getBefore(future, farFuture())), 5);
}

TEST(AsyncFuture, ClockFormSleepsOnTheGivenClock) {
  auto [future, promise] = AsyncFuture<void, Never>::make();
  using Clock = concurrency::ContinuousClock;
  bool timedOut = false;
  concurrency::blockOn([&, f = future]() -> Task<void> {
    // This handler returns nothing, so the wait ends normally at the deadline and the flag is the
    // sign that it was used.
    co_await f->wait(Clock::now() + 5ms, std::nullopt, Clock{}, [&] { timedOut = true; });
  });
  EXPECT_TRUE(timedOut);
  promise.resolve();
  // The stored resolution ends this wait, long before its 60 seconds are up.
  concurrency::blockOn([f = future]() -> Task<void> { co_await f->wait(Clock::now() + 60s, std::nullopt, Clock{}); });
}

// Row: waiting+cancel by cancellation -> neutral. A value waiter ignores cancellation.
TEST(AsyncFuture, CancellationEndsGetButNotValue) {
  SerialTasks tasks;
  auto [future, promise] = IntFuture::make();
  auto getter = tasks.start(getBefore(future, farFuture()));
  tasks.settle();
  getter.cancel();
  EXPECT_THROW(awaitHandle(getter), concurrency::CancellationError);

  // Waiting again on the same future is allowed only because the cancelled get() left no waiter
  // behind.
  auto valueWaiter = tasks.start(getValue(future));
  tasks.settle();
  valueWaiter.cancel();
  // Gives a wrongly honoured cancellation the chance to finish the task before isDone() is
  // checked.
  tasks.settle();
  EXPECT_FALSE(valueWaiter.isDone());
  promise.resolveReturning(8);
  EXPECT_EQ(awaitHandle(valueWaiter), 8);
}

// Row: cancel in neutral changes nothing: a task cancelled before get finds no
// waiter to release and so waits for the result.
TEST(AsyncFuture, AlreadyCancelledCallerStillReceivesResult) {
  SerialTasks tasks;
  auto [future, promise] = IntFuture::make();
  // Holds the task just before its get(), so that the cancellation below arrives while no waiter
  // exists.
  concurrency::Continuation<> go;
  auto waiter = tasks.start([f = future, go]() -> Task<int> {
    co_await go;
    co_return co_await f->get(concurrency::UptimeClock::now() + 60s);
  });
  tasks.settle();
  waiter.cancel();
  go.resume();
  tasks.settle();
  promise.resolveReturning(11);
  EXPECT_EQ(awaitHandle(waiter), 11);
}

// Sets an expired deadline against a resolve, with a fresh future each round. Whoever wins, the
// number must come out once: from the getter itself, or from a later value() if the getter timed
// out. The results start at 0, so -1 can only mean that the deadline won.
TEST(AsyncFuture, ResolveRacingZeroDeadlineDeliversExactlyOnce) {
  auto race = []() -> Task<int> {
    int deadlineWon = 0;
    for (int i = 0; i < 10000; ++i) {
      auto made = IntFuture::make(); // no structured bindings inside a coroutine (g++ 12)
      auto& future = made.first;
      auto& promise = made.second;
      auto getter = concurrency::spawn(getBefore(future, alreadyPassed(), [] { return -1; }));
      promise.resolveReturning(i);
      auto ended = getter.value();
      int first = co_await ended;
      if (first == -1) {
        ++deadlineWon;
        // The result lost the race; it must still be there, once.
        auto stored = future->value();
        int second = co_await stored;
        EXPECT_EQ(second, i);
      } else {
        EXPECT_EQ(first, i);
      }
    }
    co_return deadlineWon;
  };
  int deadlineWon = concurrency::blockOn(race);
  // How often the deadline wins depends on scheduling, so the count is recorded and not checked.
  RecordProperty("deadlineWon", deadlineWon);
}

namespace {
void resolveTwice() {
  auto made = IntFuture::make();
  made.second.resolveReturning(1);
  made.second.resolveReturning(2);
}
void resolveAfterDelivery() {
  auto made = IntFuture::make();
  made.second.resolveReturning(1);
  concurrency::blockOn(getValue(made.first));
  made.second.resolveReturning(2);
}
// The first wait takes the result out, so a second one is misuse and not a repeat of the value.
void waitAfterDelivery() {
  auto made = IntFuture::make();
  made.second.resolveReturning(1);
  concurrency::blockOn(getValue(made.first));
  concurrency::blockOn(getValue(made.first));
}
void secondWaiter() {
  SerialTasks tasks;
  auto made = IntFuture::make();
  auto first = tasks.start(getValue(made.first));
  // The first task must already be waiting, or the call below might become the first waiter and
  // hang instead of failing.
  tasks.settle();
  concurrency::blockOn(getValue(made.first));
}
} // namespace

TEST(AsyncFutureDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No message, but the file and line of the future.
  EXPECT_DEATH(resolveTwice(), "ZVFoundation/AsyncFuture\\.h:[0-9]+: Fatal error\n"); // resolved + resolve
  EXPECT_DEATH(resolveAfterDelivery(), ""); // finished + resolve
  EXPECT_DEATH(waitAfterDelivery(), "");    // finished + value
  EXPECT_DEATH(secondWaiter(), "");         // waiting + value
}
