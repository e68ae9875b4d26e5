/*
 * Races the coroutine primitives against each other and checks totals that come out right only if
 * no value, wake-up or cancellation is lost or counted twice. Tasks add up what happened to them
 * in atomics, in a sum they return or in a counter under a mutex, and the test compares those
 * numbers once the tasks have been joined. Many tasks share a few threads, so a wait that blocked
 * a thread instead of suspending could stall the rest. The counters and queues live on the test's
 * stack and tasks hold references to them, so the tasks must end before the test returns.
 */
#include "concurrency/AsyncStream.h"
#include "concurrency/BlockOn.h"
#include "concurrency/Cancellation.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "concurrency/Continuation.h"
#include "concurrency/DiscardingTaskGroup.h"
#include "concurrency/Reactor.h"
#include "concurrency/Spawn.h"
#include "concurrency/ThreadPool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace concurrency;

namespace {
// A tiny hand-off queue built on continuations: the kind of primitive the
// rest of the system builds, raced here on purpose.
class Mailbox {
public:
  // Whether to store the value or hand it over is decided under the lock, as is the matching
  // choice in take(). Values are queued only while nobody waits and waiters only while there are
  // no values, so at most one of the two queues holds anything.
  void post(int value) {
    std::optional<Continuation<int>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        values_.push_back(value);
        return;
      }
      waiter = waiters_.front();
      waiters_.pop_front();
    }
    // Resumed after the lock is released: were the waiter to run on this thread and use the
    // mailbox again, it would lock a mutex this thread already holds.
    waiter->resume(value);
  }
  Task<int> take() {
    Continuation<int> continuation;
    {
      std::lock_guard lock(mutex_);
      if (!values_.empty()) {
        int value = values_.front();
        values_.pop_front();
        co_return value;
      }
      // Queued in the same critical section that found no value, so a post() cannot slip in
      // between and leave its value beside a sleeping waiter.
      waiters_.push_back(continuation);
    }
    // The lock is gone by now, so post() may have resumed the continuation already. The await must
    // then deliver the value that came first.
    co_return co_await continuation;
  }

private:
  std::mutex mutex_;
  std::deque<int> values_;
  std::deque<Continuation<int>> waiters_;
};
} // namespace

TEST(Stress, ManyTasksOnFewThreads) {
  ThreadPool pool(2, "test.stress");
  constexpr int kPairs = 300;
  constexpr int kMessages = 20;
  Mailbox mailbox;
  std::atomic<long> received{0};
  std::atomic<int> cancelledSeen{0};
  std::atomic<int> victimsNotCancelled{0};

  blockOn(
      [&]() -> Task<void> {
        co_await withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
          for (int i = 0; i < kPairs; ++i) {
            group.addTask([&]() -> Task<void> {
              for (int m = 0; m < kMessages; ++m) mailbox.post(m + 1);
              // Without a co_ keyword the lambda would be an ordinary function that returns no
              // Task.
              co_return;
            });
            group.addTask([&]() -> Task<void> {
              for (int m = 0; m < kMessages; ++m) received += co_await mailbox.take();
            });
          }
          // Tasks that are cancelled while others run beside them. Each one is
          // held at a gate until its cancellation is in, so its handler must
          // run exactly once and it must see itself cancelled.
          for (int i = 0; i < 50; ++i) {
            Continuation<void> gate;
            // The gate is captured by value, because task and loop each use their own copy of the
            // same continuation.
            auto victim = spawn([&, gate]() -> Task<bool> {
              co_await gate;
              co_await withCancellationHandler([]() -> Task<void> { co_return; }, [&] { ++cancelledSeen; });
              co_return isCancelled();
            });
            victim.cancel();
            gate.resume();
            auto ended = victim.value();
            // Waiting for each victim before the next turn also keeps the locals it refers to
            // alive until it has ended.
            bool sawItsCancellation = co_await std::move(ended);
            if (!sawItsCancellation) ++victimsNotCancelled;
          }
          co_return;
        });
      },
      TaskOptions(pool));
  // One producer posts 1 to 20, which is 210, and 300 of them make 63000. Which taker gets which
  // value is open, so only the sum is compared.
  EXPECT_EQ(received.load(), long(kPairs) * (kMessages * (kMessages + 1) / 2));
  EXPECT_EQ(cancelledSeen.load(), 50);
  EXPECT_EQ(victimsNotCancelled.load(), 0);
}

TEST(Stress, ProducersAndConsumerRaceOnAStream) {
  ThreadPool pool(3, "test.stream");
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  auto consumer = spawn(
      [&stream]() -> Task<long> {
        long sum = 0;
        // An empty optional means that the stream has finished and ends the loop.
        for (auto value = co_await stream.next(); value; value = co_await stream.next()) sum += *value;
        co_return sum;
      },
      TaskOptions(pool));
  blockOn(
      [continuation]() -> Task<void> {
        co_await withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
          for (int p = 0; p < 8; ++p) {
            group.addTask([continuation]() -> Task<void> {
              for (int i = 1; i <= 500; ++i) continuation.yield(i);
              co_return;
            });
          }
          co_return;
        });
        // The group returns only when its eight producers have ended, so finish() comes after the
        // last yield and cuts none off.
        continuation.finish();
      },
      TaskOptions(pool));
  // Each producer yields 1 to 500, which is 125250, and eight give 1002000.
  EXPECT_EQ(consumer.wait(), 8L * 500 * 501 / 2);
}

TEST(Stress, CancellationRacingTimersAndDescriptorsEndsEveryWaitOnce) {
  constexpr int kTasks = 200;
  std::atomic<int> slept{0}, ready{0}, cancelled{0};
  std::vector<TaskHandle<void>> handles;
  std::vector<std::array<int, 2>> pairs(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
    bool timer = i % 2 == 0;
    int fd = pairs[i][0];
    handles.push_back(spawn([&, timer, fd, i]() -> Task<void> {
      try {
        if (timer) {
          // Timers have even i, so the delays run from 0 to 900 microseconds and some are due
          // before their cancellation comes.
          co_await UptimeClock::sleep(std::chrono::microseconds(50 * (i % 20)));
          ++slept;
        } else {
          co_await waitReadable(fd);
          ++ready;
        }
      } catch (const CancellationError&) {
        ++cancelled;
      }
    }));
  }
  // Make every descriptor ready while cancelling: each wait races both ways.
  for (int i = 0; i < kTasks; ++i) {
    if (i % 2) {
      ASSERT_EQ(::write(pairs[i][1], "x", 1), 1);
    }
    handles[i].cancel();
  }
  // Joins every task before the counters are read and the descriptors they wait on are closed.
  for (auto& handle : handles) handle.wait();
  EXPECT_EQ(slept + ready + cancelled, kTasks);
  for (auto& pair : pairs) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// Jobs posted from outside, each round after every worker has gone back to
// sleep, one to three at a time: a wake-up lost between a worker going idle
// and a post would leave a round waiting for ever.
TEST(Stress, JobsPostedFromOutsideWakeSleepingWorkers) {
  ThreadPool pool(3, "test.wake");
  std::mutex mutex;
  std::condition_variable done;
  int ran = 0;
  for (int round = 0; round < 3000; ++round) {
    const int jobs = 1 + round % 3;
    for (int j = 0; j < jobs; ++j) {
      pool.enqueue([&] {
        std::lock_guard guard(mutex);
        ++ran;
        done.notify_one();
      });
    }
    // Jobs may have run before this lock is taken. The predicate is tested before sleeping, so an
    // early notification is not missed.
    std::unique_lock guard(mutex);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(10), [&] { return ran == jobs; })) << "round " << round;
    // Reset under the lock once all the round's jobs have counted, so no late job adds to the next
    // round.
    ran = 0;
  }
}
