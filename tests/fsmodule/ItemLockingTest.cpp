/*
 * Exercises the per-item read-write locks through Item::withLocks, its upgradable form and
 * tryWithLocks. A call takes a list of items with modes, acquires the locks in ascending
 * identifier order, records them in a task-visible lock state, runs the operation and releases
 * everything again, even when the operation throws. Two views are compared throughout:
 * Item::lockState() tells what the current task has recorded, while the lock's own status tells
 * how it is really held, by whomever. After an upgrade the two differ on purpose. Tests that need
 * contention take a lock directly from the test thread, wait until the spawned task is seen
 * waiting, and then let go.
 */
#include "ZVFSModule/ItemStore.h"

#include "ZVFoundation/AsyncSemaphore.h"

#include "concurrency/BlockOn.h"
#include "concurrency/DiscardingTaskGroup.h"
#include "concurrency/Spawn.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

namespace ZVFSModule {
namespace {

using concurrency::Task;
using LockMode = Item::LockMode;
using RWMode = ZVFoundation::AsyncReadWriteLock::Mode;
using Plain = Item::LockStateConstraint;
using Upgradable = Item::UpgradableLockStateConstraint;

// Polls every 200 microseconds for up to 30 seconds, so a condition that never comes true turns
// into a failed assertion instead of a hang. The condition is tested before the deadline, and one
// that already holds returns without sleeping.
bool eventually(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Lets the plain test thread wait for a spawned task. The closure keeps its own copy of the
// handle.
template <class T> T awaitHandle(const concurrency::TaskHandle<T>& handle) {
  return concurrency::blockOn([handle]() -> Task<T> { co_return co_await handle.value(); });
}

// Empty when nobody holds the lock. It does not say who the holder is, so a lock taken directly by
// the test counts as well.
std::optional<RWMode> heldAs(const ItemRef& item) { return item->lock().status().mode; }

class ItemLockingTest : public ::testing::Test {
protected:
  // Asking again for an identifier that is in use yields the same item and therefore the same
  // lock, which the nested test relies on when it calls item(3) repeatedly.
  ItemRef item(fskit::FSItemID identifier) { return store.get(identifier, {}); }
  Item::Store store;
};

TEST_F(ItemLockingTest, NothingToLockRunsTheOperationAsItIs) {
  auto a = item(3);
  concurrency::blockOn([&]() -> Task<void> {
    auto outer = Item::withLocks({Plain::reading(a)}, [&]() -> Task<void> {
      auto before = Item::lockState();
      // An entry without an item is skipped: the operation still runs, its result is passed
      // through, and the state keeps just the outer hold on item 3.
      auto empty = Item::withLocks(std::vector<Plain>{Plain::exclusive(nullptr)}, [&]() -> Task<int> {
        EXPECT_EQ(Item::lockState().size(), before.size());
        co_return 1;
      });
      EXPECT_EQ(co_await std::move(empty), 1);
      // With an empty list the upgrade step must still be callable and awaitable.
      auto none = Item::withLocks(std::vector<Upgradable>{}, [&](Item::Upgrade upgrade) -> Task<void> {
        auto step = upgrade();
        co_await std::move(step); // does nothing
        EXPECT_EQ(Item::lockState().size(), 1u);
      });
      co_await std::move(none);
    });
    co_await std::move(outer);
  });
}

// A fixed order is what keeps two requests for the same items from each holding one and waiting
// for the other. The list names the higher item first, so the order has to come from the
// identifiers. In the second case the high identifier has its top bit set; compared as signed it
// would be negative and sort before 0x10.
TEST_F(ItemLockingTest, LocksInAscendingUnsignedIdentifierOrder) {
  struct Case {
    const char* name;
    fskit::FSItemID low;
    fskit::FSItemID high;
  };
  for (const Case& c : {Case{"small identifiers", 4, 9},
                        Case{"top bit set", 0x10, std::uint64_t{1} << 63 | 1}}) {
    SCOPED_TRACE(c.name);
    auto low = item(c.low);
    auto high = item(c.high);
    // Hold the higher item: the request must take the lower one, then wait.
    ASSERT_TRUE(high->lock().tryLock(RWMode::writing));
    // Atomic because the task sets it while the test thread reads it.
    std::atomic<bool> ran{false};
    auto handle = concurrency::spawn([&]() -> Task<void> {
      auto locked = Item::withLocks({Plain::exclusive(high), Plain::reading(low)}, [&]() -> Task<void> {
        auto state = Item::lockState();
        EXPECT_EQ(state.size(), 2u);
        EXPECT_EQ(state.at(c.low).mode, LockMode::reading());
        EXPECT_EQ(state.at(c.high).mode, LockMode::exclusive());
        EXPECT_EQ(heldAs(low), RWMode::reading);
        EXPECT_EQ(heldAs(high), RWMode::writing);
        ran = true;
        co_return;
      });
      co_await std::move(locked);
    });
    // Both conditions together show the order: the lower item is already held for reading while
    // exactly one contender waits on the higher one. Taking the higher item first would leave the
    // lower one free.
    ASSERT_TRUE(eventually([&] { return heldAs(low) == RWMode::reading && high->lock().status().contenders == 1; }));
    EXPECT_FALSE(ran);
    // Hands the higher item over, which is the last thing the task is waiting for.
    high->lock().unlock();
    awaitHandle(handle);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(heldAs(low));
    EXPECT_FALSE(heldAs(high));
  }
}

// Duplicates are merged before locking, and exclusive wins over reading wherever it stands in the
// list. Locking the item twice instead would make the second request wait for the first one of the
// same call.
TEST_F(ItemLockingTest, AnItemListedTwiceIsLockedOnceInItsStrongestMode) {
  auto a = item(5);
  for (const auto& list : {std::vector{Plain::exclusive(a), Plain::reading(a)},
                           std::vector{Plain::reading(a), Plain::exclusive(a)}}) {
    concurrency::blockOn([&]() -> Task<void> {
      auto locked = Item::withLocks(list, [&]() -> Task<void> {
        auto status = a->lock().status();
        EXPECT_EQ(status.mode, RWMode::writing);
        // A count of 1 shows a single acquisition, not two that happen to be compatible.
        EXPECT_EQ(status.count, 1);
        EXPECT_EQ(Item::lockState().at(5).mode, LockMode::exclusive());
        co_return;
      });
      co_await std::move(locked);
    });
    EXPECT_FALSE(heldAs(a));
  }
}

TEST_F(ItemLockingTest, AFailingOperationLeavesEveryLockFree) {
  auto a = item(2), b = item(3), c = item(4);
  EXPECT_THROW(concurrency::blockOn([&]() -> Task<void> {
                 auto failing = Item::withLocks({Plain::exclusive(a), Plain::reading(b), Plain::exclusive(c)},
                                                []() -> Task<void> {
                                                  throw std::out_of_range("unchanged");
                                                  // Never reached, but its presence makes the lambda a
                                                  // coroutine, so the exception is thrown inside the
                                                  // task rather than by the call that creates it.
                                                  co_return;
                                                });
                 co_await std::move(failing);
               }),
               std::out_of_range);
  for (const auto& i : {a, b, c}) EXPECT_FALSE(heldAs(i));
  // The same through the upgradable form, after upgrading.
  EXPECT_THROW(concurrency::blockOn([&]() -> Task<void> {
                 // By the time of the throw, item a has moved from reading to writing, so the
                 // release must fit the mode held then and not the mode first requested.
                 auto failing = Item::withLocks({Upgradable::reading(a, true), Upgradable::exclusive(b)},
                                                [](Item::Upgrade upgrade) -> Task<void> {
                                                  auto step = upgrade();
                                                  co_await std::move(step);
                                                  throw std::out_of_range("unchanged");
                                                });
                 co_await std::move(failing);
               }),
               std::out_of_range);
  for (const auto& i : {a, b}) EXPECT_FALSE(heldAs(i));
}

// The try form is synchronous and never waits. Here a is free and b is taken, so a has to be given
// back once b is refused, and the operation must not run at all.
TEST_F(ItemLockingTest, TryFormTakesAllOrNothing) {
  auto a = item(2), b = item(3);
  ASSERT_TRUE(b->lock().tryLock(RWMode::writing));
  bool ran = false;
  auto refused = Item::tryWithLocks({Plain::exclusive(a), Plain::exclusive(b)}, [&] { ran = true; });
  // The result tests as false when the locks were refused, even for an operation that returns
  // nothing.
  EXPECT_FALSE(refused);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(heldAs(a));
  b->lock().unlock();

  // On success the return value comes wrapped in an optional, and the holds are recorded in the
  // lock state just as with withLocks.
  auto value = Item::tryWithLocks({Plain::reading(a), Plain::exclusive(b)}, [&] {
    EXPECT_EQ(heldAs(a), RWMode::reading);
    EXPECT_EQ(heldAs(b), RWMode::writing);
    EXPECT_EQ(Item::lockState().size(), 2u);
    return 7;
  });
  EXPECT_EQ(value, std::optional<int>(7));
  EXPECT_FALSE(heldAs(a));
  EXPECT_FALSE(heldAs(b));
  EXPECT_THROW(Item::tryWithLocks({Plain::exclusive(a)}, []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(heldAs(a));
}

TEST_F(ItemLockingTest, UpgradeWaitsForOtherReaders) {
  auto a = item(6);
  // Taken on the lock itself, so this second reader belongs to no withLocks call and stays until
  // the test releases it.
  ASSERT_TRUE(a->lock().tryLock(RWMode::reading)); // another reader
  std::atomic<bool> upgraded{false};
  auto handle = concurrency::spawn([&]() -> Task<void> {
    auto locked = Item::withLocks({Upgradable::reading(a, true)}, [&](Item::Upgrade upgrade) -> Task<void> {
      auto step = upgrade();
      co_await std::move(step);
      EXPECT_EQ(heldAs(a), RWMode::writing);
      upgraded = true;
    });
    co_await std::move(locked);
  });
  // Waiting for the pending flag makes sure the task has reached its upgrade before the other
  // reader leaves; otherwise the check that it is still blocked would prove little.
  ASSERT_TRUE(eventually([&] { return a->lock().status().upgradePending; }));
  EXPECT_FALSE(upgraded);
  a->lock().unlock();
  awaitHandle(handle);
  EXPECT_TRUE(upgraded);
  EXPECT_FALSE(heldAs(a));
}

// Two readers that both want to write would wait for each other forever, as neither upgrade can
// finish while the other still reads. One of them therefore has to give up its hold and run its
// operation again from the start. That makes work done before the upgrade step repeatable, so an
// operation must tolerate running that part twice.
TEST_F(ItemLockingTest, TwoConcurrentUpgradesBothFinishWithOneRerun) {
  auto a = item(8);
  std::atomic<int> runs{0};
  std::atomic<int> entered{0};
  ZVFoundation::AsyncSemaphore bothIn(0);
  auto operation = [&](Item::Upgrade upgrade) -> Task<void> {
    // Counts attempts rather than tasks.
    ++runs;
    // The first attempts of both tasks meet while both read the item.
    if (heldAs(a) == RWMode::reading && a->lock().status().count <= 2 && entered < 2) {
      // The first to arrive waits on the semaphore, which starts at 0. The second signals twice,
      // once for its partner and once for itself, so both go on to the upgrade while both are
      // still reading. The rerun finds entered at 2 and skips the meeting, where no partner would
      // come.
      if (++entered == 2) {
        bothIn.signal();
        bothIn.signal();
      }
      auto waiting = bothIn.wait();
      co_await waiting;
    }
    auto step = upgrade();
    co_await std::move(step);
    EXPECT_EQ(heldAs(a), RWMode::writing);
    // The lock is held for writing, yet the recorded mode is still the upgradable reading that was
    // asked for.
    EXPECT_EQ(Item::lockState().at(8).mode, LockMode::reading(true));
  };
  auto start = [&] {
    return concurrency::spawn([&]() -> Task<void> {
      auto locked = Item::withLocks({Upgradable::reading(a, true)}, operation);
      co_await std::move(locked);
    });
  };
  auto first = start();
  auto second = start();
  awaitHandle(first);
  awaitHandle(second);
  EXPECT_EQ(entered, 2);
  // Two first attempts plus one rerun.
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(heldAs(a));
}

TEST_F(ItemLockingTest, UpgradeStepOfPlainEntriesDoesNothing) {
  // Capturing starts before any lock is taken, so a message from the first call would raise the
  // count checked at the end.
  oslog::ScopedLogCapture capture;
  auto a = item(9), b = item(10);
  concurrency::blockOn([&]() -> Task<void> {
    auto locked = Item::withLocks({Upgradable::reading(a, false), Upgradable::exclusive(b)},
                                  [&](Item::Upgrade upgrade) -> Task<void> {
                                    auto step = upgrade();
                                    co_await std::move(step);
                                    // Only entries marked upgradable change mode; a plain reading
                                    // entry stays shared after the step.
                                    EXPECT_EQ(heldAs(a), RWMode::reading);
                                    co_return;
                                  });
    co_await std::move(locked);
    // After an upgrade the recorded mode stays upgradable reading.
    auto upgradable = Item::withLocks({Upgradable::reading(a, true)}, [&](Item::Upgrade upgrade) -> Task<void> {
      auto step = upgrade();
      co_await std::move(step);
      // The item really is held for writing here, but the assertion is checked against the
      // recorded mode, which accounts for the single captured message.
      a->assertLocked(LockMode::exclusive());
    });
    co_await std::move(upgradable);
  });
  EXPECT_EQ(capture.messages("fsmodule").size(), 1u);
}

TEST_F(ItemLockingTest, NestedCallsAddToTheOuterStateForTheirExtent) {
  auto directory = item(2);
  concurrency::blockOn([&]() -> Task<void> {
    auto outer = Item::withLocks({Plain::exclusive(directory)}, [&]() -> Task<void> {
      // Creating an item through the store runs the callback with that item locked exclusively, on
      // top of the directory already held. The entry for 20 is gone again once the call returns.
      store.get(20, [&](const ItemRef&) {
        auto state = Item::lockState();
        EXPECT_EQ(state.size(), 2u);
        EXPECT_EQ(state.at(2).mode, LockMode::exclusive());
        EXPECT_EQ(state.at(20).mode, LockMode::exclusive());
      });
      EXPECT_EQ(Item::lockState().size(), 1u);
      // A reading hold nested in a reading hold joins it.
      auto reading = Item::withLocks({Plain::reading(item(3))}, [&]() -> Task<void> {
        auto inner = Item::withLocks({Plain::reading(item(3))}, [&]() -> Task<void> {
          // The lock counts both reading holds. With a single entry per identifier, the recorded
          // state alone could not show this.
          EXPECT_EQ(item(3)->lock().status().count, 2);
          co_return;
        });
        co_await std::move(inner);
      });
      co_await std::move(reading);
      // Children of the operation see its holds.
      std::atomic<std::size_t> seen{0};
      auto group = concurrency::withDiscardingTaskGroup([&](concurrency::DiscardingTaskGroup& g) -> Task<void> {
        g.addTask([&]() -> Task<void> {
          // Looks for the directory's entry from inside a child task: 1 means the hold was passed
          // down, 0 that it was not.
          seen = Item::lockState().count(2);
          co_return;
        });
        co_return;
      });
      co_await std::move(group);
      EXPECT_EQ(seen, 1u);
    });
    co_await std::move(outer);
    EXPECT_TRUE(Item::lockState().empty());
  });
}

// Starts 2000 tasks, half listing the items as a, b and half as b, a. A deadlock would show as
// blockOn never returning, while the counter checks that the locks exclude one another.
TEST_F(ItemLockingTest, OppositeOrdersNeverDeadlock) {
  auto a = item(30), b = item(31);
  constexpr int perOrder = 1000;
  int inside = 0; // guarded by the item locks themselves
  std::atomic<int> overlaps{0};
  concurrency::blockOn([&]() -> Task<void> {
    auto all = concurrency::withDiscardingTaskGroup([&](concurrency::DiscardingTaskGroup& group) -> Task<void> {
      for (int i = 0; i < perOrder; ++i) {
        for (bool reversed : {false, true}) {
          // The flag is captured by value because the loop variable may have changed or gone by
          // the time the task runs; the other captures outlive blockOn.
          group.addTask([&, reversed]() -> Task<void> {
            auto list = reversed ? std::vector{Plain::exclusive(b), Plain::exclusive(a)}
                                 : std::vector{Plain::exclusive(a), Plain::exclusive(b)};
            auto locked = Item::withLocks(list, [&]() -> Task<void> {
              // There is no suspension between the increment and the decrement, so a value other
              // than 1 means that another operation ran at the same moment on a different thread.
              if (++inside != 1) ++overlaps;
              --inside;
              co_return;
            });
            co_await std::move(locked);
          });
        }
      }
      co_return;
    });
    co_await std::move(all);
  });
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(heldAs(a));
  EXPECT_FALSE(heldAs(b));
}

} // namespace
} // namespace ZVFSModule
