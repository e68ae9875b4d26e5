/*
 * Exercises an item store and the items it hands out: counted lookups, replacement when a node id
 * is reused, removal, reclaim and visiting, plus the log line written when item state is touched
 * without a suitable lock. Store tests build their own local Item::Store, so lookup counts start
 * at zero, while held locks show up in the static Item::lockState(), which has to be empty once a
 * get is over. Coroutine parts run to their end inside concurrency::blockOn, so results can be
 * checked right after it. Tests that look at the log open a ScopedLogCapture before they make an
 * item.
 */
#include "ZVFSModule/ItemFileHandle.h"
#include "ZVFSModule/ItemStore.h"

#include "concurrency/BlockOn.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

namespace ZVFSModule {
namespace {

using LockMode = Item::LockMode;

// Has to match the logged text character for character, because the tests compare whole messages.
std::string unlockedMessage(const Item& item) {
  return "State of item " + item.debugDescription() + " accessed without item being locked";
}

TEST(ItemStoreTest, GetMakesAnActiveItemUnderItsWritingLock) {
  oslog::ScopedLogCapture capture;
  Item::Store store;
  int runs = 0;
  // The initializer runs inside get while the new item is locked for writing. That is why
  // assertLocked and setDebugName stay silent in it, which the empty capture further down
  // confirms.
  auto item = store.get(7, [&](const ItemRef& created) {
    ++runs;
    created->assertLocked(LockMode::exclusive());
    created->setDebugName(fskit::FSFileName::withString("seven"));
    EXPECT_EQ(Item::lockState().count(7), 1u);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(item->state(), Item::State::active);
  EXPECT_EQ(item->identifier(), 7u);
  EXPECT_EQ(item->fh(), nullptr);
  auto v = item->attributes()->snapshot();
  EXPECT_EQ(v.fileID, 7u);
  EXPECT_EQ(v.size, 0u);
  EXPECT_EQ(v.flags, 0u);
  EXPECT_EQ(v.valid, 0u); // every attribute invalid
  // The other four times must equal addedTime to the nanosecond, so separate clock readings would
  // not do. The later check above zero rules out five unset times that merely agree.
  for (const auto& time : {v.birthTime, v.changeTime, v.modifyTime, v.accessTime}) {
    EXPECT_EQ(time.tv_sec, v.addedTime.tv_sec);
    EXPECT_EQ(time.tv_nsec, v.addedTime.tv_nsec);
  }
  EXPECT_GT(v.addedTime.tv_sec, 0);
  EXPECT_TRUE(capture.messages("fsmodule").empty());
  // The item's lock is free again and the task holds nothing.
  EXPECT_FALSE(item->lock().status().mode);
  EXPECT_TRUE(Item::lockState().empty());
}

TEST(ItemStoreTest, LookupsCountUntilRemovedThenANewObject) {
  Item::Store store;
  int runs = 0;
  // Counts how many objects get made: get runs the initializer only when it has no item for the
  // number, so the second get of 5 leaves runs at 1.
  auto count = [&](const ItemRef&) { ++runs; };
  auto first = store.get(5, count);
  auto second = store.get(5, count);
  EXPECT_EQ(first, second);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store.lookups(5), 2);
  // remove returns the lookups it drops, here 2 for the two gets, and the count then reads 0. As
  // first is still held, the third item cannot land at its address, so comparing the two pointers
  // means something.
  EXPECT_EQ(store.remove(*first), 2);
  EXPECT_EQ(store.lookups(5), 0);
  auto third = store.get(5, count);
  EXPECT_NE(third, first);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(store.lookups(5), 1);
}

// A node id the file system gave to another object names a new item: a reply of another
// generation, or one that made the object. The old item turns dangling and takes nothing
// at its reclaim; the lookups counted for the number stay with it, to be forgotten once.
TEST(ItemStoreTest, AReusedNodeIdNamesANewItemAndTheOldOneDangles) {
  struct Case {
    const char* name;
    Item::Store::Incarnation next;
    bool newItem;
  };
  // Each case starts from an item made in generation 4. Only {4, false} can mean the same object:
  // 5 is another generation, and a reply that made the object cannot refer to one that was already
  // there.
  const Case cases[] = {
      {"same generation, looked up", {4, false}, false},
      {"other generation, looked up", {5, false}, true},
      {"same generation, made", {4, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item::Store store;
    int made = 0;
    auto count = [&](const ItemRef&) { ++made; };
    auto old = store.lend(9, count, {4, true});
    store.deliver({old}, [] {});
    auto next = store.lend(9, count, c.next);
    store.deliver({next}, [] {});
    // Both lends count for number 9, even where the second one produced another object.
    EXPECT_EQ(store.lookups(9), 2);
    if (!c.newItem) {
      EXPECT_EQ(next, old);
      EXPECT_EQ(made, 1);
      continue;
    }
    EXPECT_NE(next, old);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(next->generation(), c.next.generation);
    EXPECT_EQ(old->state(), Item::State::dangling);
    EXPECT_EQ(next->state(), Item::State::active);
    // The old item is reclaimed first on purpose: it shares number 9 with its successor, and its
    // reclaim must neither take the two lookups nor disturb the entry the successor is reclaimed
    // from next.
    auto dangling = store.reclaim(*old);
    EXPECT_EQ(dangling.lookups, 0);
    EXPECT_TRUE(dangling.removed);
    auto successor = store.reclaim(*next);
    EXPECT_EQ(successor.lookups, 2);
    EXPECT_TRUE(successor.removed);
  }
}

TEST(ItemStoreTest, FailingInitializerStoresNothing) {
  Item::Store store;
  // The exception passes through get and leaves no entry behind, so the next get of 9 runs its
  // initializer as for a number never seen.
  EXPECT_THROW(store.get(9, [](const ItemRef&) { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(store.lookups(9), 0);
  int runs = 0;
  auto item = store.get(9, [&](const ItemRef& created) {
    ++runs;
    // Even a reading lock is refused here, since the new item is held for writing while the
    // initializer runs.
    EXPECT_FALSE(created->lock().tryLock(ZVFoundation::AsyncReadWriteLock::Mode::reading));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store.lookups(9), 1);
}

TEST(ItemStoreTest, RemoveGoesByIdentifier) {
  Item::Store store;
  Item::Store other;
  auto stranger = other.get(4, {});
  // Written as try and catch because the error's code is checked too; ADD_FAILURE is reached only
  // if remove returns.
  try {
    store.remove(*stranger);
    ADD_FAILURE() << "removed an item never stored";
  } catch (const Item::Store::Error& error) {
    EXPECT_EQ(error.code(), Item::Store::Error::Code::itemNotFound);
  }
  // Two stores now hold separate objects with identifier 4. Equality and hash go by the
  // identifier, so removing through stranger drops the entry of stored and returns its single
  // lookup.
  auto stored = store.get(4, {});
  ASSERT_NE(stored, stranger);
  EXPECT_TRUE(stored->isEqual(*stranger));
  EXPECT_EQ(stored->hash(), stranger->hash());
  EXPECT_FALSE(stored->isEqual(*store.get(5, {})));
  EXPECT_EQ(store.remove(*stranger), 1);
  EXPECT_EQ(store.lookups(4), 0);
}

// The store's index follows the items it holds, not the most it ever held.
TEST(ItemStoreTest, TheIndexShrinksWithTheItemsItHolds) {
  Item::Store store;
  std::vector<ItemRef> items;
  // Ids 2 to 20001 give 20000 items, so the index must have at least that many slots before the
  // removals start.
  for (fskit::FSItemID id = 2; id < 20002; ++id) items.push_back(store.get(id, nullptr));
  const std::size_t full = store.footprint().slots;
  ASSERT_GE(full, items.size());
  // Odd positions leave through reclaim and even ones through remove, so the index has to shrink
  // on both ways out. The first ten items stay.
  for (std::size_t i = 10; i < items.size(); ++i) {
    if (i % 2) EXPECT_TRUE(store.reclaim(*items[i]).removed);
    else store.remove(*items[i]);
  }
  const auto left = store.footprint();
  EXPECT_EQ(left.entries, 10u);
  EXPECT_LT(left.slots, 1024u) << "of " << full;
  // Shrinking moves the remaining entries, so the survivors are looked up again to show that none
  // was lost with its count.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(store.lookups(items[i]->identifier()), 1) << i;
}

TEST(ItemStoreTest, ForEachVisitsASnapshotAndPassesOnAFailure) {
  Item::Store store;
  concurrency::blockOn([&]() -> concurrency::Task<void> {
    auto none = store.forEach([](ItemRef) -> concurrency::Task<void> {
      ADD_FAILURE() << "visited an item of an empty store";
      co_return;
    });
    co_await std::move(none);
  });
  for (fskit::FSItemID id = 2; id < 12; ++id) store.get(id, {});
  // The visitor locks around the set, so the test does not depend on visits running one at a time.
  std::mutex lock;
  std::set<fskit::FSItemID> visited;
  concurrency::blockOn([&]() -> concurrency::Task<void> {
    auto all = store.forEach([&](ItemRef item) -> concurrency::Task<void> {
      std::lock_guard guard(lock);
      visited.insert(item->identifier());
      co_return;
    });
    co_await std::move(all);
  });
  EXPECT_EQ(visited.size(), 10u);
  EXPECT_THROW(concurrency::blockOn([&]() -> concurrency::Task<void> {
                 auto failing = store.forEach([](ItemRef item) -> concurrency::Task<void> {
                   // The failure of one visit has to travel through the task of forEach and out of
                   // blockOn to reach EXPECT_THROW.
                   if (item->identifier() == 6) throw std::runtime_error("six");
                   co_return;
                 });
                 co_await std::move(failing);
               }),
               std::runtime_error);
}

TEST(ItemStoreTest, AssertLockedLogsOnlyWithoutASuitableHold) {
  oslog::ScopedLogCapture capture;
  Item::Store store;
  auto item = store.get(3, {});
  // Built once, before setDebugName is called, and all three expected records are compared with
  // it.
  const auto line = unlockedMessage(*item);

  item->assertLocked(LockMode::reading());
  EXPECT_EQ(capture.messages("fsmodule"), std::vector<std::string>{line});
  // Drops the first record, so the two counted at the end come from the locked sections alone.
  capture.sink().clear();

  concurrency::blockOn([&]() -> concurrency::Task<void> {
    auto writing = Item::withLocks({Item::LockStateConstraint::exclusive(item)}, [&]() -> concurrency::Task<void> {
      // An exclusive hold satisfies all three modes, so this loop logs nothing.
      for (auto mode : {LockMode::reading(), LockMode::reading(true), LockMode::exclusive()}) item->assertLocked(mode);
      co_return;
    });
    co_await std::move(writing);
    // An upgradable reading hold satisfies a check for upgradable reading but not one for plain
    // reading, which gives the first of the two records.
    auto upgradable = Item::withLocks({Item::UpgradableLockStateConstraint::reading(item, true)},
                                      [&](Item::Upgrade) -> concurrency::Task<void> {
                                        item->assertLocked(LockMode::reading(true)); // silent
                                        item->assertLocked(LockMode::reading());     // logs
                                        co_return;
                                      });
    co_await std::move(upgradable);
    auto reading = Item::withLocks({Item::LockStateConstraint::reading(item)}, [&]() -> concurrency::Task<void> {
      (void)item->debugName();                                   // silent
      // Setting the name needs the writing lock, so a reading hold gives the second record, while
      // reading the name just before is covered by it.
      item->setDebugName(fskit::FSFileName::withString("x"));    // logs
      co_return;
    });
    co_await std::move(reading);
  });
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, oslog::Level::error);
    EXPECT_EQ(r.message, line);
  }
}

TEST(ItemTest, LogNames) {
  EXPECT_EQ(Item::logName(nullptr), "<n/a>");
  // A lone byte 0xFF is not valid UTF-8, and such a name prints like a missing one. An empty name
  // is still a name and prints as a pair of quotes.
  EXPECT_EQ(Item::logName(fskit::FSFileName::withString(std::string("\xFF", 1))), "<n/a>");
  EXPECT_EQ(Item::logName(fskit::FSFileName::withString("a b")), "\"a b\"");
  EXPECT_EQ(Item::logName(fskit::FSFileName::withString("")), "\"\"");
}

TEST(ItemTest, FileHandleStartsWithOneOpen) {
  // The handle counts the open that made it, so count starts at 1 and not 0. The two mode bits
  // combine to 3.
  Item::FileHandle handle(fskit::FSVolumeOpenMode::read | fskit::FSVolumeOpenMode::write, 42, 2, 1);
  EXPECT_EQ(handle.count.load(), 1);
  EXPECT_EQ(handle.fileDescriptor, 42u);
  EXPECT_EQ(handle.modes, 3u);
}

} // namespace
} // namespace ZVFSModule
