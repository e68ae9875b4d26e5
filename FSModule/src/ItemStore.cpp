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
  return table_.withLock([&](std::unordered_map<fskit::FSItemID, Entry>& table) {
    if (auto found = table.find(identifier); found != table.end()) {
      ++found->second.lookups;
      return found->second.item;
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
    table.emplace(identifier, Entry{item, 1});
    return item;
  });
}

std::int64_t Item::Store::remove(const Item& item) {
  return table_.withLock([&](std::unordered_map<fskit::FSItemID, Entry>& table) {
    auto found = table.find(item.identifier());
    if (found == table.end()) throw Error(Error::Code::itemNotFound);
    std::int64_t lookups = found->second.lookups;
    table.erase(found);
    return lookups;
  });
}

concurrency::Task<void> Item::Store::forEach(std::function<concurrency::Task<void>(ItemRef)> body) {
  auto snapshot = table_.withLock([](std::unordered_map<fskit::FSItemID, Entry>& table) {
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
  return table_.withLock([&](std::unordered_map<fskit::FSItemID, Entry>& table) -> std::int64_t {
    auto found = table.find(identifier);
    return found == table.end() ? 0 : found->second.lookups;
  });
}

} // namespace ZVFSModule
