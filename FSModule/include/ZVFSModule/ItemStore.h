#pragma once

#include "ZVFSModule/Item.h"

#include "ZVFoundation/Protected.h"

#include "concurrency/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <unordered_map>

namespace ZVFSModule {

// A volume's live items by identifier, each with the number of FUSE lookups
// the peer has counted for it and not yet been told to forget.
class Item::Store {
public:
  // Failures of the store; only itemNotFound is ever raised.
  class Error : public std::runtime_error {
  public:
    enum class Code { itemNotFound, itemCollision };
    explicit Error(Code code);
    Code code() const noexcept { return code_; }

  private:
    Code code_;
  };

  using Initializer = std::function<void(const ItemRef&)>;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The item with `identifier`, one more lookup counted. A new item is made
  // when there is none, and `initializer` runs on it under the store's lock
  // and the item's writing lock (so it must not suspend nor use this store);
  // if it throws, nothing is stored and the error reaches the caller.
  ItemRef get(fskit::FSItemID identifier, const Initializer& initializer);

  // Removes the entry with the item's identifier (whatever object it holds) and
  // returns its lookups. Throws Error(itemNotFound) when there is none.
  std::int64_t remove(const Item& item);

  // Which object an entry reply names under its node id. File systems reuse
  // numbers: an entry of another generation, or one that made the object, names a
  // new object even when the store still holds an item of that node id. That item
  // turns dangling and the new one takes the entry, with the lookups counted so far
  // (the file system counts them by node id).
  struct Incarnation {
    std::uint64_t generation = 0;
    bool made = false;
  };

  // get() for an item on its way to FSKit in a reply: until deliver() has
  // handed the reply over, a reclaim leaves this lookup (and the entry) in
  // place, so FSKit never receives an item the store has dropped.
  ItemRef lend(fskit::FSItemID identifier, const Initializer& initializer, Incarnation incarnation);
  ItemRef lend(fskit::FSItemID identifier, const Initializer& initializer);
  // Runs delivery() (which hands FSKit the reply carrying the lent items, or
  // its failure) and ends their lending, as one step that no reclaim splits.
  // delivery() must not wait for a reclaim.
  void deliver(const std::vector<ItemRef>& lent, const std::function<void()>& delivery);

  // What a reclaim takes from the store: the lookups to forget, and whether the
  // entry went (it stays, holding the lent lookups, while a reply is on its way).
  struct Reclaimed {
    std::int64_t lookups = 0;
    bool removed = false;
  };
  // A dangling item takes nothing. Throws Error(itemNotFound) when there is no entry.
  Reclaimed reclaim(const Item& item);
  // Gives back lookups a failed FORGET did not return: to the entry of the
  // identifier, or to `item` entered anew.
  void restore(const ItemRef& item, std::int64_t lookups);
  // Takes back one lookup lent for a reply that will not carry the item after
  // all (the caller forgets it on the server). Whether the lookup was there,
  // and whether the entry went with it.
  struct GivenBack {
    bool lookup = false;
    bool removed = false;
  };
  GivenBack giveBack(const ItemRef& item);
  // Counts one more lookup of an item the store holds; false when it holds none.
  bool countLookup(const Item& item);

  // Runs body on every item of a snapshot, each in a child task of its own;
  // the first failure cancels the other children and is rethrown.
  concurrency::Task<void> forEach(std::function<concurrency::Task<void>(ItemRef)> body);

  // The lookups counted for an identifier, 0 when absent.
  std::int64_t lookups(fskit::FSItemID identifier);

  // What the table takes now: its entries and the slots of its index.
  struct Footprint {
    std::size_t entries = 0;
    std::size_t slots = 0;
  };
  Footprint footprint();

private:
  struct Entry {
    ItemRef item;
    std::int64_t lookups;
    std::int64_t lent = 0; // lookups whose reply has not reached FSKit yet
  };

  using Table = std::unordered_map<fskit::FSItemID, Entry>;

  // The entry of `identifier` with one more lookup, made when missing.
  Entry& entry(Table& table, fskit::FSItemID identifier, const Initializer& initializer, Incarnation incarnation);
  // A new item, `initializer` run under its writing lock.
  static ItemRef made(fskit::FSItemID identifier, std::uint64_t generation, const Initializer& initializer);
  // Under the table's lock, after an entry went: a table that shrank a lot gives its index
  // back. True when memory is to be given back (the caller trims, outside the lock): each
  // time the live items fall below half of their high-water mark since the last trim, from
  // a mark of many items down to a few. Items go in no particular order, so the pages they
  // shared come free only near the end; trimming only once would leave most of them kept.
  bool erased(Table& table);
  // Hands memory the allocator keeps free back to the system: without it the module's
  // size follows the most items it ever held, not the items it holds.
  static void trimFreedMemory();

  ZVFoundation::Protected<Table> table_{{}};
  // Under the table's lock: the most items since the last trim, and whether trims go on
  // while the items fall.
  std::size_t highWater_ = 0;
  bool trimming_ = false;
  std::mutex deliveryLock_; // a delivery and its end of lending, against reclaims
};

} // namespace ZVFSModule
