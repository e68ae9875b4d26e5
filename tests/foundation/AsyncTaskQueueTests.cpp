/*
 * Checks the ordering rules of AsyncTaskQueue: ordinary entries of a concurrent queue may overlap,
 * a barrier runs alone, and serial mode runs its entries one by one. Entries go in through async,
 * or through sync when the caller wants the result, and many note their start and end in a
 * Recorder, whose event positions and peak count are then compared. An AsyncSemaphore holds chosen
 * entries open, so that an overlap or a wait is forced rather than left to timing. Further tests
 * cover activation, failure, cancellation and the fate of buffered entries when the queue is
 * destroyed.
 */
#include "AsyncTestSupport.h"

#include "ZVFoundation/AsyncSemaphore.h"
#include "ZVFoundation/AsyncTaskQueue.h"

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
using namespace std::chrono_literals;
using concurrency::Task;
using foundationtest::awaitHandle;
using foundationtest::eventually;
using foundationtest::SerialTasks;

namespace {

// Records which operations overlap and in which order they start and end.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  // Atomic instead of guarded by the mutex, because tests read it while entries are still active.
  std::atomic<int> running = 0;
  std::atomic<int> maxRunning = 0;

  void note(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  void enter(const std::string& name) {
    int now = ++running;
    int seen = maxRunning.load();
    // Raises the peak unless another thread has already stored one at least as high. A failed
    // exchange reloads seen, so the loop ends either by storing now or by finding a larger or
    // equal value.
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    note(name + "+");
  }
  // The end is noted before the count drops, just as enter raises the count before it notes the
  // start, so an entry counts as running for at least the span its events show.
  void leave(const std::string& name) {
    note(name + "-");
    --running;
  }
  // An event that was never noted yields events.size(), a position behind all real ones, so an
  // EXPECT_LT with a missing event on its left side fails.
  std::size_t indexOf(const std::string& event) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i] == event) return i;
    return events.size();
  }
};

} // namespace

TEST(AsyncTaskQueue, ConcurrentEntriesRunTogetherAndBarriersRunAlone) {
  // The second argument says whether the queue starts active; with false it buffers entries until
  // activate() is called.
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
  Recorder recorder;
  AsyncSemaphore allArrived(0);
  std::atomic<int> arrived = 0;
  // Each of the three waits for the other two: only completes if all run at once.
  for (int i = 0; i < 3; ++i) {
    queue.async(false, [&, i]() -> Task<void> {
      recorder.enter("op" + std::to_string(i));
      // The last op to arrive hands out one permit for each of the three, its own included.
      if (++arrived == 3)
        for (int k = 0; k < 3; ++k) allArrived.signal();
      co_await allArrived.wait();
      recorder.leave("op" + std::to_string(i));
    });
  }
  queue.async(true, [&]() -> Task<void> {
    recorder.enter("barrier");
    // The 1 is the barrier itself, which enter has just counted.
    EXPECT_EQ(recorder.running.load(), 1);
    co_await concurrency::sleepFor(2ms);
    recorder.leave("barrier");
  });
  auto after = [&]() -> Task<int> {
    recorder.enter("after");
    recorder.leave("after");
    co_return 7;
  };
  // This entry is queued behind the barrier, so once its 7 comes back the ops and the barrier have
  // noted all their events and the positions compared below are final.
  EXPECT_EQ(concurrency::blockOn(queue.sync(false, after)), 7);
  for (int i = 0; i < 3; ++i)
    EXPECT_LT(recorder.indexOf("op" + std::to_string(i) + "-"), recorder.indexOf("barrier+"));
  EXPECT_LT(recorder.indexOf("barrier-"), recorder.indexOf("after+"));
  EXPECT_EQ(recorder.maxRunning.load(), 3);
}

TEST(AsyncTaskQueue, BarrierWaitsForARunningSyncAndHoldsBackLaterOnes) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
  Recorder recorder;
  AsyncSemaphore gate(0);
  auto first = concurrency::spawn([&]() -> Task<void> {
    // A named local keeps the closure, and with it the captures, in the outer coroutine frame for
    // the whole co_await.
    auto operation = [&]() -> Task<void> {
      recorder.enter("first");
      co_await gate.wait();
      recorder.leave("first");
    };
    co_await queue.sync(false, operation);
  });
  // The barrier may be queued only once the first body is inside the queue; otherwise it could run
  // ahead of the work it is meant to wait for.
  ASSERT_TRUE(eventually([&] { return recorder.running == 1; }));
  queue.async(true, [&]() -> Task<void> {
    recorder.enter("barrier");
    recorder.leave("barrier");
    co_return;
  });
  // Spawned after the barrier was queued, so it lands behind the barrier whether it reaches sync
  // before or after the gate opens.
  auto later = concurrency::spawn([&]() -> Task<void> {
    auto operation = [&]() -> Task<void> {
      recorder.enter("later");
      recorder.leave("later");
      co_return;
    };
    co_await queue.sync(false, operation);
  });
  gate.signal();
  awaitHandle(first);
  awaitHandle(later);
  EXPECT_LT(recorder.indexOf("first-"), recorder.indexOf("barrier+"));
  EXPECT_LT(recorder.indexOf("barrier-"), recorder.indexOf("later+"));
  EXPECT_EQ(recorder.maxRunning.load(), 1);
}

// The body's captures must live until its task has ended, on the inline path
// and on the queued one (a barrier behind running work) alike.
TEST(AsyncTaskQueue, SyncKeepsACapturingBodyAliveUntilItEnds) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
  auto token = std::make_shared<std::string>("captured");
  concurrency::blockOn([&]() -> Task<void> {
    for (int i = 0; i < 500; ++i) {
      // Rounds 0, 3, 6 and so on are barriers, which have to wait if the entry submitted just
      // below is still sleeping. The other rounds may start beside it.
      bool barrier = i % 3 == 0;
      queue.async(false, []() -> Task<void> { co_await concurrency::sleepFor(0ms); });
      // The captures of a coroutine lambda live in the closure and not in the coroutine frame, so
      // the closure has to survive the sleep for token to be readable after it.
      auto body = [token]() -> Task<std::size_t> {
        co_await concurrency::sleepFor(0ms);
        co_return token->size();
      };
      auto length = co_await queue.sync(barrier, std::move(body));
      EXPECT_EQ(length, 8u);
    }
  });
  concurrency::blockOn(queue.wait());
  // With the queue drained, a count of 1 means that no stored or running closure still holds a
  // copy.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(AsyncTaskQueue, SerialModeRunsEveryEntryAloneInOrder) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::serial, true);
  EXPECT_EQ(queue.mode(), AsyncTaskQueue::Mode::serial);
  Recorder recorder;
  for (int i = 0; i < 4; ++i) {
    // None of these entries is a barrier, so the strict order comes from the mode alone. The sleep
    // gives a wrongly started neighbour time to show up in the events.
    queue.async(false, [&, i]() -> Task<void> {
      recorder.enter(std::to_string(i));
      co_await concurrency::sleepFor(1ms);
      recorder.leave(std::to_string(i));
    });
  }
  concurrency::blockOn(queue.wait());
  EXPECT_EQ(recorder.maxRunning.load(), 1);
  // Read without the mutex, which is fine only because wait() has returned and no entry is
  // running.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"0+", "0-", "1+", "1-", "2+", "2-", "3+", "3-"}));
}

TEST(AsyncTaskQueue, InactiveQueueBuffersUntilActivated) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, false);
  SerialTasks tasks;
  Recorder recorder;
  // Barriers make the order certain; ordinary entries of a concurrent queue could note their
  // numbers in any order.
  for (int i = 0; i < 3; ++i) queue.async(true, [&, i]() -> Task<void> {
      recorder.note(std::to_string(i));
      co_return;
    });
  // Buffered entries count as outstanding, so this wait stays pending until activation has let
  // them run.
  auto waiter = tasks.start([&]() -> Task<void> { co_await queue.wait(); });
  tasks.settle();
  EXPECT_FALSE(waiter.isDone());
  EXPECT_TRUE(recorder.events.empty());
  queue.activate();
  awaitHandle(waiter);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(AsyncTaskQueue, FailingSyncReachesItsCallerAndTheQueueGoesOn) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
  auto failing = []() -> Task<int> {
    throw std::runtime_error("operation failed");
    co_return 0;
  };
  // The failing body runs as a barrier: if the exception did not end that barrier, the sync that
  // follows would be held back for ever.
  EXPECT_THROW(concurrency::blockOn(queue.sync(true, failing)), std::runtime_error);
  auto next = []() -> Task<std::string> { co_return "next"; };
  EXPECT_EQ(concurrency::blockOn(queue.sync(false, next)), "next");
}

TEST(AsyncTaskQueue, CancelledSyncCallerStillWaitsForItsOperation) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
  AsyncSemaphore gate(0);
  std::atomic<bool> sawCancellation = false;
  SerialTasks tasks;
  auto caller = tasks.start([&]() -> Task<int> {
    auto operation = [&]() -> Task<int> {
      co_await gate.wait();
      sawCancellation = concurrency::isCancelled();
      co_return 3;
    };
    co_return co_await queue.sync(false, operation);
  });
  // Lets the caller get as far as its suspension in sync, so that the cancellation hits a waiting
  // caller and not one that has yet to start.
  tasks.settle();
  caller.cancel();
  tasks.settle();
  EXPECT_FALSE(caller.isDone());
  gate.signal();
  EXPECT_EQ(awaitHandle(caller), 3);
  // The cancellation stays with the caller: the operation asks for it after the gate has opened
  // and sees false, and its 3 is still delivered.
  EXPECT_FALSE(sawCancellation);
}

TEST(AsyncTaskQueue, ReleasedActiveQueueStillRunsBufferedEntries) {
  auto queue = std::make_unique<AsyncTaskQueue>(AsyncTaskQueue::Mode::concurrent, true);
  AsyncSemaphore gate(0);
  std::atomic<int> ran = 0;
  // This barrier occupies the queue until the gate opens, so the five entries after it are still
  // buffered when the queue object is destroyed.
  queue->async(true, [&]() -> Task<void> { co_await gate.wait(); });
  for (int i = 0; i < 5; ++i) queue->async(false, [&]() -> Task<void> {
      ++ran;
      co_return;
    });
  queue.reset();
  gate.signal();
  // Polled because the queue is gone and there is no wait() left to call.
  EXPECT_TRUE(eventually([&] { return ran == 5; }));
}

TEST(AsyncTaskQueue, ReleasedInactiveQueueDropsItsEntriesUnrun) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool ran = false;
  {
    AsyncTaskQueue queue(AsyncTaskQueue::Mode::serial, false);
    queue.async(false, [&ran, token]() -> Task<void> {
      ran = true;
      co_return;
    });
    // Leaves the buffered closure as the only strong owner, so an expired watch proves that the
    // closure was destroyed along with the queue.
    token.reset();
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

TEST(AsyncTaskQueueDeathTest, SecondActivationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Constructing the queue with true has already activated it, so the single explicit call is the
  // second activation.
  EXPECT_DEATH(
      {
        AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
        queue.activate();
      },
      "AsyncTaskQueue active");
}
