#pragma once

// What the volume's operation files share: argument checks, the lent-item
// bridge and the loggers. Private to the module.

#include "ZVFSModule/FSKitBridge.h"
#include "ZVFSModule/Item.h"
#include "ZVFSModule/ItemStore.h"
#include "ZVFSModule/Volume.h"

#include "Common/Logger.h"

#include "fskit/Error.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ZVFSModule::operations {

using ChannelRef = std::shared_ptr<ZVChannel::Channel>;

inline const oslog::Logger& log() { return ZVCommon::Logger::fsModule(); }

// The item FSKit passed, or `error` (fskit's POSIX error) for an object of
// another class. A missing argument counts as another class.
inline ItemRef asItem(const fskit::FSItemRef& item, int error) {
  auto cast = std::dynamic_pointer_cast<Item>(item);
  if (!cast) throw fskit::fs_errorForPOSIXError(error);
  return cast;
}

// asItem() for a request that names the item by its node id alone: once the file
// system gave that number to another object (the item is dangling), the request
// would reach that object, so it fails with ESTALE.
inline ItemRef asLiveItem(const fskit::FSItemRef& item, int error) {
  ItemRef cast = asItem(item, error);
  if (cast->state() == Item::State::dangling) throw fskit::fs_errorForPOSIXError(ESTALE);
  return cast;
}

// A name's bytes as a key of a directory's listed entries.
std::string nameKey(const fskit::FSFileNameRef& name);
// Gives back the lookups of listed entries no lookup took.
concurrency::Task<void> forgetEntries(ChannelRef channel, std::vector<fuse_entry_out> entries);
// A name that an operation changes in a directory: what its listing kept for it is no longer so.
concurrency::Task<void> dropListedEntry(ChannelRef channel, const ItemRef& directory, const fskit::FSFileNameRef& name);

// The items an operation lent from the store for its reply; the reply
// wrapper ends their lending together with the delivery of the reply.
class LentItems {
public:
  explicit LentItems(std::shared_ptr<Volume> volume) : volume_(std::move(volume)) {}

  ItemRef lend(fskit::FSItemID identifier, const Item::Store::Initializer& initializer,
               Item::Store::Incarnation incarnation) {
    ItemRef item = volume_->itemStore().lend(identifier, initializer, incarnation);
    std::lock_guard guard(lock_);
    items_.push_back(item);
    return item;
  }
  // Takes a lent item back from the reply, with its lookup; true when the
  // store gave a lookup back (the caller forgets it on the server).
  bool withdraw(const ItemRef& item) {
    {
      std::lock_guard guard(lock_);
      auto found = std::find(items_.begin(), items_.end(), item);
      if (found == items_.end()) return false;
      items_.erase(found);
    }
    auto given = volume_->itemStore().giveBack(item);
    if (given.removed) item->setState(Item::State::reclaimed);
    return given.lookup;
  }
  // Runs delivery() and ends the lending of the items, as one step.
  void deliver(const std::function<void()>& delivery) {
    std::vector<ItemRef> items;
    {
      std::lock_guard guard(lock_);
      items.swap(items_);
    }
    volume_->itemStore().deliver(items, delivery);
  }

private:
  std::shared_ptr<Volume> volume_;
  std::mutex lock_;
  std::vector<ItemRef> items_;
};

// bridge() for operations that hand FSKit items out of the store: `operation`
// receives the LentItems to lend them through, and the store learns that the
// reply was delivered in the same step as FSKit's handler runs.
template <class... Args, class Operation>
void bridgeLending(std::shared_ptr<Volume> volume, std::function<void(Args...)> reply, Operation operation) {
  auto lent = std::make_shared<LentItems>(std::move(volume));
  std::function<void(Args...)> handing = [reply = std::move(reply), lent](Args... args) {
    lent->deliver([&] { reply(std::move(args)...); });
  };
  bridge(std::move(handing), [operation = std::move(operation), lent]() mutable { return operation(*lent); });
}

} // namespace ZVFSModule::operations
