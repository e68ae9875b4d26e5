/*
 * Flushes open items to the file system behind the volume's channel, either for the whole volume
 * or for one item. Both FSKit entry points bridge their reply to a coroutine that obtains the
 * channel and ends in flush(), which chooses the request by item type and sends it with the item
 * locked. The volume path goes through flushAny(), which tolerates ENOSYS, and then updates the
 * volume statistics; the item path lets ENOSYS reach the caller.
 */
#include "ZVFSModule/Volume.h"

#include "ZVFSModule/FSKitBridge.h"
#include "ZVFSModule/ItemFileHandle.h"

#include "ZVChannel/fuse_wire.h"

#include "fskit/Error.h"

#include "concurrency/Cancellation.h"

#include <cerrno>
#include <optional>
#include <system_error>

namespace ZVFSModule {

namespace {

// The error a failed flush reports: reply errors keep their number (ENOSYS
// too: a file system without fsync has nothing to flush, which is no
// failure), a channel that went away is ENXIO.
fskit::Error flushFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& posix) {
    return fskit::fs_errorForPOSIXError(posix.code().value());
  } catch (...) {
    return fskit::fs_errorForPOSIXError(ENXIO);
  }
}

// The domain is tested first because the same number in a non-POSIX error would not mean ENOSYS.
bool isNotImplemented(const fskit::Error& error) { return error.isPOSIX() && error.code() == ENOSYS; }

// Flushes one item if it is open and of a kind that holds data.
concurrency::Task<void> flush(ItemRef item, std::shared_ptr<ZVChannel::Channel> channel, std::uint32_t flags) {
  // A cancelled task returns as if it had succeeded, with no request sent and no error thrown.
  if (concurrency::isCancelled()) co_return;
  auto locked =
      Item::withLocks({Item::LockStateConstraint::exclusive(item)}, [item, channel, flags]() -> concurrency::Task<void> {
        // State, type and handle are read inside the locked section, so the decision to flush and
        // the request rest on the same view of the item.
        if (item->state() == Item::State::reclaimed) co_return;
        fskit::FSItemType type = item->attributes()->type();
        if (type != fskit::FSItemType::file && type != fskit::FSItemType::directory &&
            type != fskit::FSItemType::blockDevice)
          co_return;
        auto handle = item->fh();
        if (!handle) co_return;
        std::uint64_t fileHandle = handle->fileDescriptor;
        // Both opcodes take the same fuse_fsync_in body, so only the opcode depends on the type; a
        // block device is flushed like a file.
        ZVChannel::Request request(type == fskit::FSItemType::directory ? FUSE_FSYNCDIR : FUSE_FSYNC, item->nodeID(), 0,
                                   0, 0,
                                   ZVChannel::Request::Part::managed<fuse_fsync_in>([fileHandle, flags](fuse_fsync_in& in) {
                                     in.fh = fileHandle;
                                     in.fsync_flags = flags;
                                   }));
        // Tested again because cancellation may have arrived since the first test; after this
        // point the request is sent.
        if (concurrency::isCancelled()) co_return;
        std::exception_ptr failure;
        try {
          auto processing = Volume::process(channel, std::move(request));
          co_await std::move(processing);
        } catch (...) {
          failure = std::current_exception();
        }
        // Rethrown as fskit::Error, the type flushAny() catches to recognise ENOSYS.
        if (failure) throw flushFailure(failure);
      });
  co_await std::move(locked);
}

// A flush for the whole volume: a file system without FSYNC or FSYNCDIR has
// nothing to flush for the item.
concurrency::Task<void> flushAny(ItemRef item, std::shared_ptr<ZVChannel::Channel> channel) {
  std::optional<fskit::Error> failure;
  try {
    auto flushed = flush(std::move(item), std::move(channel), FUSE_FSYNC_FDATASYNC);
    co_await std::move(flushed);
  } catch (const fskit::Error& error) {
    failure = error;
  }
  // ENOSYS ends as success here, while an ENXIO from a lost channel is still thrown.
  if (failure && !isNotImplemented(*failure)) throw *failure;
}

} // namespace

void Volume::synchronize(fskit::FSSyncFlags, fskit::Reply<> reply) {
  // The captured self keeps the volume alive until the coroutine has finished.
  bridge(std::move(reply), [self = shared_from_this()]() -> concurrency::Task<void> {
    auto synchronizing = self->synchronize();
    co_await std::move(synchronizing);
  });
}

concurrency::Task<void> Volume::synchronize() {
  // Taken once, so every item of this pass is flushed through the same channel.
  auto current = requireChannel();
  auto flushing = itemStore_.forEach([current](ItemRef item) { return flushAny(std::move(item), current); });
  co_await std::move(flushing);
  // Reached only when the flushing above did not throw.
  auto updating = updateVolumeStatistics();
  co_await std::move(updating);
}

void Volume::synchronizeItem(fskit::FSItemRef item, bool dataOnly, fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item), dataOnly]() -> concurrency::Task<void> {
    ItemRef own = std::dynamic_pointer_cast<Item>(item);
    // The cast gives null both for a null item and for one of another class, and either is
    // answered with EINVAL.
    if (!own) throw fskit::fs_errorForPOSIXError(EINVAL);
    auto synchronizing = self->synchronize(std::move(own), dataOnly);
    co_await std::move(synchronizing);
  });
}

concurrency::Task<void> Volume::synchronize(ItemRef item, bool dataOnly) {
  auto current = requireChannel();
  // Calls flush() directly, so unlike a volume flush an ENOSYS is reported. Flags of 0 ask for
  // metadata to be flushed along with the data.
  auto flushing = flush(std::move(item), std::move(current), dataOnly ? FUSE_FSYNC_FDATASYNC : 0);
  co_await std::move(flushing);
}

} // namespace ZVFSModule
