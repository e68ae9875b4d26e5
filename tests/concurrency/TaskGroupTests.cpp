/*
 * Checks how task groups gather results, pass on failures and cancel their children. Each test
 * opens a group inside blockOn or a spawned task, adds children that return, throw or sleep, and
 * looks at what comes out once the group has closed. The tests lean on a group not returning
 * before its children have ended: children write to locals outside the group, and these are read
 * right after it. Sleeps of 10 or 60 seconds stand for work that ends in time only through
 * cancellation.
 */
#include "concurrency/BlockOn.h"
#include "concurrency/Cancellation.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "concurrency/DiscardingTaskGroup.h"
#include "concurrency/TaskGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <vector>

using namespace concurrency;
using namespace std::chrono_literals;

// Ten children run and those with i of 4 and 9 throw, which leaves eight values and two failures.
// A multiset is compared because children may finish in any order, and a value delivered twice
// would still show.
TEST(TaskGroup, NextCollectsEveryChildAndRethrowsFailures) {
  auto [values, failures] = blockOn([]() -> Task<std::pair<std::multiset<int>, int>> {
    co_return co_await withTaskGroup<int>([](TaskGroup<int>& group) -> Task<std::pair<std::multiset<int>, int>> {
      for (int i = 0; i < 10; ++i) {
        group.addTask([i]() -> Task<int> {
          if (i % 5 == 4) throw std::runtime_error("child");
          co_return i;
        });
      }
      std::multiset<int> seen;
      int failed = 0;
      // A child's exception comes out of next() and is counted, with more still true, so the loop
      // goes on to the remaining children. Only an empty optional, given when no child is left,
      // ends it.
      for (bool more = true; more;) {
        try {
          auto value = co_await group.next();
          more = value.has_value();
          if (value) seen.insert(*value);
        } catch (const std::runtime_error&) {
          ++failed;
        }
      }
      co_return std::pair{seen, failed};
    });
  });
  EXPECT_EQ(values, (std::multiset<int>{0, 1, 2, 3, 5, 6, 7, 8}));
  EXPECT_EQ(failures, 2);
}

TEST(TaskGroup, FirstFinishedChildCancelsTheOther) {
  // Two children; the first to end cancels the rest (a watchdog's shape).
  auto otherWasCancelled = blockOn([]() -> Task<bool> {
    std::atomic<bool> cancelled{false};
    co_await withTaskGroup<void>([&](TaskGroup<void>& group) -> Task<void> {
      group.addTask([]() -> Task<void> { co_return; });
      group.addTask([&]() -> Task<void> {
        try {
          co_await UptimeClock::sleep(60s);
        } catch (const CancellationError&) {
          cancelled = true;
        }
      });
      // Returns when the first child has ended. The sleeper has 60 seconds to go, so that is the
      // child with nothing to do.
      co_await group.next();
      group.cancelAll();
    });
    // The group has waited for the cancelled sleeper by now, so its catch block has already set
    // the flag.
    co_return cancelled.load();
  });
  EXPECT_TRUE(otherWasCancelled);
}

TEST(TaskGroup, ChildrenAddedWhileTheGroupRunsAreAwaited) {
  auto ended = blockOn([]() -> Task<int> {
    std::atomic<int> count{0};
    co_await withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
      for (int wave = 0; wave < 5; ++wave) {
        for (int i = 0; i < 20; ++i) {
          group.addTask([&]() -> Task<void> {
            co_await sleepFor(1ms);
            ++count;
          });
        }
        // The pause lets children of earlier waves end while later ones are still to be added.
        // Five waves of 20 make the 100 expected below.
        co_await sleepFor(2ms);
      }
    });
    co_return count.load();
  });
  EXPECT_EQ(ended, 100);
}

TEST(TaskGroup, ThrowingDiscardingGroupCancelsTheRestOnTheFirstFailure) {
  std::atomic<int> cancelledSiblings{0};
  EXPECT_THROW(blockOn([&]() -> Task<void> {
                 co_await withThrowingDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
                   for (int i = 0; i < 8; ++i) {
                     group.addTask([&]() -> Task<void> {
                       try {
                         co_await UptimeClock::sleep(60s);
                       } catch (const CancellationError&) {
                         ++cancelledSiblings;
                         // Thrown on, so the group receives eight cancellation errors besides the
                         // logic_error. The one that came first has to be the one that leaves the
                         // group.
                         throw;
                       }
                     });
                   }
                   group.addTask([]() -> Task<void> {
                     co_await sleepFor(1ms);
                     throw std::logic_error("first failure");
                   });
                   co_return;
                 });
               }),
               std::logic_error);
  // The count is complete here because the exception leaves the group only after the eight
  // sleepers have ended.
  EXPECT_EQ(cancelledSiblings.load(), 8);
}

TEST(TaskGroup, NonThrowingDiscardingGroupDropsChildFailures) {
  // The failure must be dropped after the child ran, not by never running it.
  std::atomic<bool> ran{false};
  EXPECT_NO_THROW(blockOn([&]() -> Task<void> {
    co_await withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
      group.addTask([&]() -> Task<void> {
        ran = true;
        throw std::runtime_error("dropped");
        // Not reached, but it makes the lambda a coroutine, so the exception is kept in the
        // child's task instead of leaving the plain call.
        co_return;
      });
      co_return;
    });
  }));
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroup, BodyFailureCancelsChildrenAndWinsAfterTheyEnd) {
  std::atomic<bool> childEnded{false};
  EXPECT_THROW(blockOn([&]() -> Task<void> {
                 co_await withTaskGroup<void>([&](TaskGroup<void>& group) -> Task<void> {
                   group.addTask([&]() -> Task<void> {
                     try {
                       co_await UptimeClock::sleep(60s);
                     } catch (...) {
                       childEnded = true;
                       throw;
                     }
                   });
                   // Thrown with a child still asleep. The group cancels the child, waits for it,
                   // and then lets this exception out rather than the child's CancellationError.
                   throw std::out_of_range("body");
                   co_return;
                 });
               }),
               std::out_of_range);
  EXPECT_TRUE(childEnded.load());
}

TEST(TaskGroup, HundredSleepingChildrenEndPromptlyOnOneCancel) {
  std::atomic<int> cancelled{0};
  std::atomic<int> started{0};
  auto begin = std::chrono::steady_clock::now();
  auto parent = spawn([&]() -> Task<void> {
    co_await withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Task<void> {
      for (int i = 0; i < 100; ++i) {
        group.addTask([&]() -> Task<void> {
          // Counted before the sleep begins, so the cancellation may reach a child between the
          // two. The sleep must then throw as well, or the child would stay for its 10 seconds.
          ++started;
          try {
            co_await UptimeClock::sleep(10s);
          } catch (const CancellationError&) {
            ++cancelled;
          }
        });
      }
      co_return;
    });
  });
  while (started.load() < 100 && std::chrono::steady_clock::now() - begin < 9s) std::this_thread::yield();
  // Only the parent is cancelled here; the group inside it passes the cancellation on to the
  // hundred children.
  parent.cancel();
  parent.wait();
  EXPECT_EQ(cancelled.load(), 100);
  // Each sleep was 10 s; ending all of them well before proves the cancel ended them.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 9s);
}
