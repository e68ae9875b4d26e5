/*
 * Keeps the table of known items by identifier, together with how many lookups each has and how
 * many of those are lent to replies not yet delivered. get and lend find or create an entry;
 * deliver settles lent lookups, giveBack undoes one, and reclaim takes out what has been
 * delivered. Table changes happen under the table lock, and deliver and reclaim take deliveryLock_
 * before it. Removals may also shrink the index and hand freed memory back to the system.
 */
#include "ZVFSModule/ItemStore.h"

#include "support/ShrinkIndex.h"

#include "Common/Logger.h"

#include "concurrency/DiscardingTaskGroup.h"

#include "log/FatalError.h"

#include <malloc.h>

#include <algorithm>
#include <vector>

namespace ZVFSModule {

namespace {

const char* describe(Item::Store::Error::Code code) {
  switch (code) {
  case Item::Store::Error::Code::itemNotFound: return "Item not found in store";
  case Item::Store::Error::Code::itemCollision: return "Item collision in store";
  }
  return "Item store error";
}

} // namespace

Item::Store::Error::Error(Code code) : std::runtime_error(describe(code)), code_(code) {}

ItemRef Item::Store::get(fskit::FSItemID identifier, const Initializer& initializer) {
  return table_.withLock([&](Table& table) { return entry(table, identifier, initializer, Incarnation{}).item; });
}

// The initializer runs with the new item locked exclusively, as setters such as setDebugName
// expect. When called through entry it also runs while the table is locked, so it should stay away
// from the store's own methods.
ItemRef Item::Store::made(fskit::FSItemID identifier, std::uint64_t generation, const Initializer& initializer) {
  auto item = std::make_shared<Item>(Item::Passkey{}, identifier, generation);
  bool initialized = Item::tryWithLocks({LockStateConstraint::exclusive(item)}, [&] {
    if (initializer) initializer(item);
  });
  if (!initialized) {
    // Nobody else can know this item yet, so its lock cannot be taken.
    ZVCommon::Logger::fsModule().error("New item already locked");
    fatalError();
  }
  return item;
}

// Counts one lookup on the entry it returns, whether found, replaced or new. The reference is good
// only while the caller holds the table lock.
Item::Store::Entry& Item::Store::entry(Table& table, fskit::FSItemID identifier, const Initializer& initializer,
                                       Incarnation incarnation) {
  if (auto found = table.find(identifier); found != table.end()) {
    Entry& known = found->second;
    // The same generation means the same item, unless the caller says it was just made. Otherwise
    // the number has been reused: with 3 lookups counted, the successor starts at 4 and the old
    // item becomes dangling.
    if (!incarnation.made && known.item->generation() == incarnation.generation) {
      ++known.lookups;
      return known;
    }
    // Replies still on their way with the old item carry it as it is; their lookups
    // stay counted here, with the number.
    ItemRef successor = made(identifier, incarnation.generation, initializer);
    // Done after the successor exists, so an initializer that throws leaves the old entry as it
    // was.
    known.item->setState(Item::State::dangling);
    known = Entry{std::move(successor), known.lookups + 1};
    return known;
  }
  ItemRef item = made(identifier, incarnation.generation, initializer);
  Entry& entered = table.emplace(identifier, Entry{std::move(item), 1}).first->second;
  highWater_ = std::max(highWater_, table.size());
  return entered;
}

// Decides whether the table has fallen below half its last peak. From a peak of 4096, the first
// trim comes at 2047 items, which becomes the new peak. trimming_ then allows further trims at
// 1023, 511, 255, 127 and 63, although these peaks are under kManyItems; at 63 it is cleared and
// trimming rests until the table has grown large again.
bool Item::Store::erased(Table& table) {
  support::shrinkIndex(table);
  // Fewer items than this are not worth a trim of their own.
  constexpr std::size_t kManyItems = 2048, kFewItems = 64;
  if (table.size() * 2 >= highWater_ || (highWater_ < kManyItems && !trimming_)) return false;
  highWater_ = table.size();
  trimming_ = table.size() >= kFewItems;
  return true;
}

void Item::Store::trimFreedMemory() { ::malloc_trim(0); }

std::int64_t Item::Store::remove(const Item& item) {
  bool trim = false;
  std::int64_t lookups = table_.withLock([&](Table& table) {
    auto found = table.find(item.identifier());
    if (found == table.end()) throw Error(Error::Code::itemNotFound);
    std::int64_t counted = found->second.lookups;
    table.erase(found);
    trim = erased(table);
    return counted;
  });
  // Trimming walks the heap and can take long, so it waits until the table lock is released.
  if (trim) trimFreedMemory();
  return lookups;
}

ItemRef Item::Store::lend(fskit::FSItemID identifier, const Initializer& initializer) {
  return lend(identifier, initializer, Incarnation{});
}

// The lookup is counted twice over, in lookups and in lent, until deliver, giveBack or reclaim
// settles it.
ItemRef Item::Store::lend(fskit::FSItemID identifier, const Initializer& initializer, Incarnation incarnation) {
  return table_.withLock([&](Table& table) {
    Entry& lent = entry(table, identifier, initializer, incarnation);
    ++lent.lent;
    return lent.item;
  });
}

// deliveryLock_ spans both the delivery and the count, so reclaim cannot run between them and take
// a delivered reply for one still on its way. If delivery throws, the lookups stay lent.
void Item::Store::deliver(const std::vector<ItemRef>& lent, const std::function<void()>& delivery) {
  std::lock_guard delivering(deliveryLock_);
  delivery();
  table_.withLock([&](Table& table) {
    for (const auto& item : lent) {
      auto found = table.find(item->identifier());
      // The item is compared too, because the number may by now belong to a successor with lent
      // lookups of its own.
      if (found != table.end() && found->second.item == item && found->second.lent > 0) --found->second.lent;
    }
  });
}

Item::Store::Reclaimed Item::Store::reclaim(const Item& item) {
  bool trim = false;
  Reclaimed reclaimed;
  {
    // A reply FSKit already holds counts as delivered; one not yet delivered keeps its lookups.
    std::lock_guard delivering(deliveryLock_);
    reclaimed = table_.withLock([&](Table& table) {
      // Its lookups went on with its successor.
      if (item.state() == Item::State::dangling) return Reclaimed{0, true};
      auto found = table.find(item.identifier());
      if (found == table.end()) throw Error(Error::Code::itemNotFound);
      Entry& entry = found->second;
      if (entry.lent == 0) {
        Reclaimed taken{entry.lookups, true};
        table.erase(found);
        trim = erased(table);
        return taken;
      }
      // Only delivered lookups are handed out. With 5 counted and 2 lent, 3 are returned and the
      // entry stays with 2.
      Reclaimed taken{entry.lookups - entry.lent, false};
      entry.lookups = entry.lent;
      return taken;
    });
  }
  if (trim) trimFreedMemory();
  return reclaimed;
}

// Puts back lookups taken out earlier. If the number has an entry again, they are added to it;
// otherwise the item is entered anew and made active.
void Item::Store::restore(const ItemRef& item, std::int64_t lookups) {
  if (lookups <= 0) return;
  table_.withLock([&](Table& table) {
    auto [found, inserted] = table.try_emplace(item->identifier(), Entry{item, lookups});
    if (!inserted) found->second.lookups += lookups;
    else item->setState(Item::State::active);
    highWater_ = std::max(highWater_, table.size());
  });
}

Item::Store::GivenBack Item::Store::giveBack(const ItemRef& item) {
  bool trim = false;
  GivenBack given = table_.withLock([&](Table& table) {
    GivenBack taken;
    auto found = table.find(item->identifier());
    // Nothing is given back unless this very item still has a lent lookup, so a call after
    // delivery or replacement changes nothing.
    if (found == table.end() || found->second.item != item || found->second.lent == 0) return taken;
    taken.lookup = true;
    --found->second.lent;
    if (--found->second.lookups == 0) {
      table.erase(found);
      taken.removed = true;
      trim = erased(table);
    }
    return taken;
  });
  if (trim) trimFreedMemory();
  return given;
}

bool Item::Store::countLookup(const Item& item) {
  return table_.withLock([&](Table& table) {
    auto found = table.find(item.identifier());
    if (found == table.end()) return false;
    ++found->second.lookups;
    return true;
  });
}

concurrency::Task<void> Item::Store::forEach(std::function<concurrency::Task<void>(ItemRef)> body) {
  // The snapshot holds references, so the items stay alive and the bodies run without the table
  // lock. Items entered later are not visited.
  auto snapshot = table_.withLock([](Table& table) {
    std::vector<ItemRef> items;
    items.reserve(table.size());
    for (const auto& [identifier, entry] : table) items.push_back(entry.item);
    return items;
  });
  auto visiting = concurrency::withThrowingDiscardingTaskGroup(
      [&snapshot, &body](concurrency::DiscardingTaskGroup& group) -> concurrency::Task<void> {
        for (const auto& item : snapshot) group.addTask([&body, item] { return body(item); });
        co_return;
      });
  // The group's tasks use snapshot and body by reference; both live in this frame, so the wait
  // must finish before it returns.
  co_await std::move(visiting);
}

std::int64_t Item::Store::lookups(fskit::FSItemID identifier) {
  return table_.withLock([&](Table& table) -> std::int64_t {
    auto found = table.find(identifier);
    return found == table.end() ? 0 : found->second.lookups;
  });
}

Item::Store::Footprint Item::Store::footprint() {
  return table_.withLock([](Table& table) { return Footprint{table.size(), table.bucket_count()}; });
}

} // namespace ZVFSModule
