/*
 * Checks who learns of a cancellation and when, using tasks held at a Gate or in a long sleep so
 * that cancel() arrives at a known point. The usual order is waitParked(), cancel(), open(), then
 * wait(): the task goes on only after it was cancelled and looks at its state then. The tests
 * cover a task's own flag, handlers, group children, separately spawned tasks and code run under
 * another task's state.
 */
#include "concurrency/BlockOn.h"
#include "concurrency/Cancellation.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "concurrency/Continuation.h"
#include "concurrency/DiscardingTaskGroup.h"
#include "concurrency/RunAs.h"
#include "concurrency/Spawn.h"
#include "Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace concurrency;
using namespace std::chrono_literals;


TEST(Cancellation, IsStickyAndChecked) {
  Gate gate;
  auto handle = spawn([&]() -> Task<bool> {
    bool before = isCancelled();
    co_await gate.park();
    // Returning normally here fails the test, since wait() is expected to throw; that leaves
    // checkCancellation() as the source of the error.
    if (before || !isCancelled()) co_return false;
    checkCancellation();
    co_return false;
  });
  gate.waitParked();
  handle.cancel();
  handle.cancel();
  EXPECT_TRUE(handle.isCancelled());
  gate.open();
  EXPECT_THROW(handle.wait(), CancellationError);
  EXPECT_FALSE(isCancelled()) << "outside a task nothing is cancelled";
}

TEST(Cancellation, HandlerRunsSynchronouslyOnTheCancellingThread) {
  Gate gate;
  std::atomic<std::thread::id> handlerThread{};
  auto handle = spawn([&]() -> Task<void> {
    // The gate keeps the operation running during cancel(), so the handler is still in force when
    // the cancellation comes.
    co_await withCancellationHandler([&]() -> Task<void> { co_await gate.park(); },
                                     [&] { handlerThread = std::this_thread::get_id(); });
  });
  gate.waitParked();
  handle.cancel();
  // cancel() has returned: the handler has already run, here.
  EXPECT_EQ(handlerThread.load(), std::this_thread::get_id());
  gate.open();
  handle.wait();
}

TEST(Cancellation, HandlerOfAnAlreadyCancelledTaskRunsAtOnceAndOnlyOnce) {
  Gate gate;
  std::atomic<int> calls{0};
  auto handle = spawn([&]() -> Task<int> {
    co_await gate.park();
    int seenBeforeOperation = -1;
    co_await withCancellationHandler(
        [&]() -> Task<void> {
          // -1 would mean that the operation never ran, 0 that it ran ahead of the handler; 1
          // shows that the handler went first.
          seenBeforeOperation = calls.load();
          co_return;
        },
        [&] { ++calls; });
    co_return seenBeforeOperation;
  });
  gate.waitParked();
  handle.cancel();
  gate.open();
  EXPECT_EQ(handle.wait(), 1);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Cancellation, HandlerIsNotCalledAfterTheOperationEnded) {
  std::atomic<int> calls{0};
  Gate gate;
  auto handle = spawn([&]() -> Task<void> {
    co_await withCancellationHandler([]() -> Task<void> { co_return; }, [&] { ++calls; });
    // Keeps the task alive past the handler's scope, so that cancel() reaches a running task whose
    // operation is over.
    co_await gate.park();
  });
  gate.waitParked();
  handle.cancel();
  gate.open();
  handle.wait();
  EXPECT_EQ(calls.load(), 0);
}

TEST(Cancellation, ParentReachesGroupChildrenButNotUnstructuredTasks) {
  Gate unstructuredGate;
  std::promise<void> childStarted;
  std::atomic<bool> childCancelled{false};
  std::promise<TaskHandle<bool>> unstructured;

  auto parent = spawn([&]() -> Task<void> {
    // The handle leaves through a promise because the test still needs it after the parent has
    // ended.
    unstructured.set_value(spawn([&]() -> Task<bool> {
      co_await unstructuredGate.park();
      co_return isCancelled();
    }));
    co_await withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
      group.addTask([&]() -> Task<void> {
        childStarted.set_value();
        try {
          co_await UptimeClock::sleep(60s);
        } catch (const CancellationError&) {
          // The group waits for its children, so the test can read this as soon as parent.wait()
          // returns.
          childCancelled = true;
        }
      });
      co_return;
    });
  });
  ASSERT_EQ(childStarted.get_future().wait_for(30s), std::future_status::ready);
  unstructuredGate.waitParked();
  parent.cancel();
  parent.wait();
  EXPECT_TRUE(childCancelled.load());
  // Opened only once the parent is cancelled and done, so an inherited cancellation would show
  // when the task reads its flag.
  unstructuredGate.open();
  EXPECT_FALSE(unstructured.get_future().get().wait());
}

TEST(Cancellation, DetachedAndSpawnedTasksDoNotInheritCancellation) {
  Gate gate;
  auto parent = spawn([&]() -> Task<int> {
    co_await gate.park();
    auto a = spawn([]() -> Task<bool> { co_return isCancelled(); });
    auto b = spawnDetached([]() -> Task<bool> { co_return isCancelled(); });
    // Only the parent's own flag may count: 0 + 0 + 10 = 10, while one inheriting task would give
    // 11.
    co_return int(co_await a.value()) + int(co_await b.value()) + (isCancelled() ? 10 : 0);
  });
  gate.waitParked();
  parent.cancel();
  gate.open();
  EXPECT_EQ(parent.wait(), 10);
}

// An operation run as another task sees that task's cancellation, also after a
// suspension that resumed it on another thread; the caller's comes back after.
TEST(RunAs, OperationSeesItsOwnTaskAndTheCallerGetsItsBack) {
  auto other = detail::makeTaskState(TaskPriority::medium, nullptr, nullptr);
  struct Seen {
    bool callerBefore = false, inside = false, insideAfterSleep = false, callerAfter = false;
  };
  Seen seen = blockOn([&]() -> Task<Seen> {
    Seen result;
    detail::currentTask()->stop.request_stop();
    result.callerBefore = isCancelled();
    // A lambda coroutine reads its captures through the lambda object, so it is a named local that
    // outlives the co_await.
    auto operation = [&]() -> Task<void> {
      result.inside = isCancelled();
      auto pause = sleepFor(std::chrono::milliseconds(1));
      co_await std::move(pause);
      result.insideAfterSleep = isCancelled();
    };
    auto running = runAs(other, operation);
    co_await std::move(running);
    result.callerAfter = isCancelled();
    co_return result;
  });
  EXPECT_TRUE(seen.callerBefore);
  EXPECT_FALSE(seen.inside);
  EXPECT_FALSE(seen.insideAfterSleep);
  EXPECT_TRUE(seen.callerAfter);
}
