#include "ZVFSModule/Volume.h"

#include "ZVFSModule/FSKitBridge.h"
#include "ZVFSModule/ItemFileHandle.h"

#include "ZVChannel/fuse_wire.h"

#include "fskit/Error.h"

#include "concurrency/Cancellation.h"

#include <cerrno>
#include <system_error>

namespace ZVFSModule {

namespace {

// The error a failed flush reports: a file system without fsync is ENOTSUP,
// other reply errors keep their number, a channel that went away is ENXIO.
fskit::Error flushFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& posix) {
    int code = posix.code().value();
    return fskit::fs_errorForPOSIXError(code == ENOSYS ? ENOTSUP : code);
  } catch (...) {
    return fskit::fs_errorForPOSIXError(ENXIO);
  }
}

// Flushes one item if it is open and of a kind that holds data.
concurrency::Task<void> flush(ItemRef item, std::shared_ptr<ZVChannel::Channel> channel) {
  if (concurrency::isCancelled()) co_return;
  auto locked =
      Item::withLocks({Item::LockStateConstraint::exclusive(item)}, [item, channel]() -> concurrency::Task<void> {
        if (item->state() == Item::State::reclaimed) co_return;
        fskit::FSItemType type = item->attributes()->type();
        if (type != fskit::FSItemType::file && type != fskit::FSItemType::directory &&
            type != fskit::FSItemType::blockDevice)
          co_return;
        auto handle = item->fh();
        if (!handle) co_return;
        std::uint64_t fileHandle = handle->fileDescriptor;
        ZVChannel::Request request(type == fskit::FSItemType::directory ? FUSE_FSYNCDIR : FUSE_FSYNC, item->nodeID(), 0,
                                   0, 0,
                                   ZVChannel::Request::Part::managed<fuse_fsync_in>([fileHandle](fuse_fsync_in& in) {
                                     in.fh = fileHandle;
                                     in.fsync_flags = 1;
                                   }));
        if (concurrency::isCancelled()) co_return;
        std::exception_ptr failure;
        try {
          auto processing = Volume::process(channel, std::move(request));
          co_await std::move(processing);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) throw flushFailure(failure);
      });
  co_await std::move(locked);
}

} // namespace

void Volume::synchronize(fskit::FSSyncFlags, fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this()]() -> concurrency::Task<void> {
    auto synchronizing = self->synchronize();
    co_await std::move(synchronizing);
  });
}

concurrency::Task<void> Volume::synchronize() {
  auto current = requireChannel();
  auto flushing = itemStore_.forEach([current](ItemRef item) { return flush(std::move(item), current); });
  co_await std::move(flushing);
  auto updating = updateVolumeStatistics();
  co_await std::move(updating);
}

} // namespace ZVFSModule
