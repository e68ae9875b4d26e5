#include "VolumeOperationSupport.h"

#include "ZVFSModule/RequestExtensions.h"

#include <stdio.h> // RENAME_EXCHANGE, RENAME_NOREPLACE

#include <cerrno>

namespace ZVFSModule {

using namespace operations;

void Volume::renameItem(fskit::FSItemRef item, fskit::FSItemRef sourceDirectory, fskit::FSFileNameRef sourceName,
                        fskit::FSFileNameRef destinationName, fskit::FSItemRef destinationDirectory,
                        fskit::FSItemRef overItem, fskit::Reply<fskit::FSFileNameRef> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item),
                            sourceDirectory = std::move(sourceDirectory), sourceName = std::move(sourceName),
                            destinationName = std::move(destinationName),
                            destinationDirectory = std::move(destinationDirectory),
                            overItem = std::move(overItem)]() -> concurrency::Task<fskit::FSFileNameRef> {
    ItemRef moved = asItem(item, EIO);
    ItemRef from = asItem(sourceDirectory, EIO);
    ItemRef to = asItem(destinationDirectory, EIO);
    ItemRef replaced = overItem ? asItem(overItem, EIO) : nullptr;
    ChannelRef channel = self->requireChannel();
    using Constraint = Item::LockStateConstraint;
    auto locked = Item::withLocks(
        {Constraint::exclusive(from), Constraint::exclusive(moved), Constraint::exclusive(to),
         Constraint::exclusive(replaced)},
        [&]() -> concurrency::Task<void> {
          // With an item at the destination the two names are exchanged (the
          // host removes the replaced item from the source name afterwards);
          // with none there, the name must still be free when the server gets
          // to it.
          std::uint32_t flags = replaced ? RENAME_EXCHANGE : RENAME_NOREPLACE;
          auto renaming = Volume::process(
              channel, Requests::rename(from->nodeID(), sourceName, to->nodeID(), destinationName, flags));
          co_await std::move(renaming);
          moved->assertLocked(Item::LockMode::exclusive());
          moved->setDebugName(destinationName);
          moved->attributes()->setParentID(to->identifier());
          if (replaced) {
            replaced->assertLocked(Item::LockMode::exclusive());
            replaced->setDebugName(sourceName);
            replaced->attributes()->setParentID(from->identifier());
          }
        });
    co_await std::move(locked);
    co_return destinationName;
  });
}

} // namespace ZVFSModule
