#include "VolumeOperationSupport.h"

#include "ZVFSModule/RequestExtensions.h"

#include <stdio.h> // RENAME_EXCHANGE, RENAME_NOREPLACE

#include <cerrno>
#include <exception>
#include <system_error>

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
    ItemRef moved = asLiveItem(item, EIO);
    ItemRef from = asLiveItem(sourceDirectory, EIO);
    ItemRef to = asLiveItem(destinationDirectory, EIO);
    ItemRef replaced = overItem ? asLiveItem(overItem, EIO) : nullptr;
    ChannelRef channel = self->requireChannel();
    using Constraint = Item::LockStateConstraint;
    auto locked = Item::withLocks(
        {Constraint::exclusive(from), Constraint::exclusive(moved), Constraint::exclusive(to),
         Constraint::exclusive(replaced)},
        [&]() -> concurrency::Task<void> {
          auto droppingSource = dropListedEntry(channel, from, sourceName);
          co_await std::move(droppingSource);
          auto droppingDestination = dropListedEntry(channel, to, destinationName);
          co_await std::move(droppingDestination);
          // With an item at the destination the two names are exchanged (the
          // host removes the replaced item from the source name afterwards);
          // with none there, the name must still be free when the server gets
          // to it.
          // A file system that takes no rename flags (many answer any flag with EINVAL) is
          // asked again without: the destination name is free and, under its directory's
          // lock, stays so for this mount. An exchange is never turned into a plain rename,
          // which would remove the item at the destination.
          bool flagsRefused = !replaced && self->renameFlagsMissing_.load(std::memory_order_relaxed);
          std::uint32_t flags = replaced ? RENAME_EXCHANGE : flagsRefused ? 0 : RENAME_NOREPLACE;
          std::exception_ptr failure;
          try {
            auto renaming = Volume::process(
                channel, Requests::rename(from->nodeID(), sourceName, to->nodeID(), destinationName, flags));
            co_await std::move(renaming);
          } catch (const std::system_error& error) {
            int code = error.code().value();
            flagsRefused = flags == RENAME_NOREPLACE && (code == EINVAL || code == ENOSYS);
            if (!flagsRefused) failure = std::current_exception();
          } catch (...) {
            failure = std::current_exception();
          }
          if (failure) std::rethrow_exception(failure);
          if (flagsRefused && flags != 0) {
            auto plain = Volume::process(
                channel, Requests::rename(from->nodeID(), sourceName, to->nodeID(), destinationName, 0));
            co_await std::move(plain);
            self->renameFlagsMissing_.store(true, std::memory_order_relaxed);
          }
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
