#include "ZVFSModule/ItemStore.h"

#include "Common/Logger.h"

#include "concurrency/DiscardingTaskGroup.h"

#include "log/FatalError.h"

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
  return table_.withLock([&](Table& table) { return entry(table, identifier, initializer).item; });
}

Item::Store::Entry& Item::Store::entry(Table& table, fskit::FSItemID identifier, const Initializer& initializer) {
  if (auto found = table.find(identifier); found != table.end()) {
    ++found->second.lookups;
    return found->second;
  }
  auto item = std::make_shared<Item>(Item::Passkey{}, identifier);
  bool initialized = Item::tryWithLocks({LockStateConstraint::exclusive(item)}, [&] {
    if (initializer) initializer(item);
  });
  if (!initialized) {
    // Nobody else can know this item yet, so its lock cannot be taken.
    ZVCommon::Logger::fsModule().error("New item already locked");
    fatalError();
  }
  return table.emplace(identifier, Entry{item, 1}).first->second;
}

std::int64_t Item::Store::remove(const Item& item) {
  return table_.withLock([&](Table& table) {
    auto found = table.find(item.identifier());
    if (found == table.end()) throw Error(Error::Code::itemNotFound);
    std::int64_t lookups = found->second.lookups;
    table.erase(found);
    return lookups;
  });
}

ItemRef Item::Store::lend(fskit::FSItemID identifier, const Initializer& initializer) {
  return table_.withLock([&](Table& table) {
    Entry& lent = entry(table, identifier, initializer);
    ++lent.lent;
    return lent.item;
  });
}

void Item::Store::deliver(const std::vector<ItemRef>& lent, const std::function<void()>& delivery) {
  std::lock_guard delivering(deliveryLock_);
  delivery();
  table_.withLock([&](Table& table) {
    for (const auto& item : lent) {
      auto found = table.find(item->identifier());
      if (found != table.end() && found->second.item == item && found->second.lent > 0) --found->second.lent;
    }
  });
}

Item::Store::Reclaimed Item::Store::reclaim(const Item& item) {
  // A reply FSKit already holds counts as delivered; one not yet delivered keeps its lookups.
  std::lock_guard delivering(deliveryLock_);
  return table_.withLock([&](Table& table) {
    auto found = table.find(item.identifier());
    if (found == table.end()) throw Error(Error::Code::itemNotFound);
    Entry& entry = found->second;
    if (entry.lent == 0) {
      Reclaimed reclaimed{entry.lookups, true};
      table.erase(found);
      return reclaimed;
    }
    Reclaimed reclaimed{entry.lookups - entry.lent, false};
    entry.lookups = entry.lent;
    return reclaimed;
  });
}

void Item::Store::restore(const ItemRef& item, std::int64_t lookups) {
  if (lookups <= 0) return;
  table_.withLock([&](Table& table) {
    auto [found, inserted] = table.try_emplace(item->identifier(), Entry{item, lookups});
    if (!inserted) found->second.lookups += lookups;
    else item->setState(Item::State::active);
  });
}

Item::Store::GivenBack Item::Store::giveBack(const ItemRef& item) {
  return table_.withLock([&](Table& table) {
    GivenBack given;
    auto found = table.find(item->identifier());
    if (found == table.end() || found->second.item != item || found->second.lent == 0) return given;
    given.lookup = true;
    --found->second.lent;
    if (--found->second.lookups == 0) {
      table.erase(found);
      given.removed = true;
    }
    return given;
  });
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
  co_await std::move(visiting);
}

std::int64_t Item::Store::lookups(fskit::FSItemID identifier) {
  return table_.withLock([&](Table& table) -> std::int64_t {
    auto found = table.find(identifier);
    return found == table.end() ? 0 : found->second.lookups;
  });
}

} // namespace ZVFSModule
