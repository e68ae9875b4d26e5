#include "VolumeOperationSupport.h"

#include "ZVFSModule/ItemFileHandle.h"
#include "ZVFSModule/RequestExtensions.h"

#include "ZVChannel/fuse_wire.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace ZVFSModule {

using namespace operations;

namespace {

using Constraint = Item::LockStateConstraint;

const char* modeWord(fskit::FSVolumeOpenModes modes) {
  if (modes == (fskit::FSVolumeOpenMode::write | fskit::FSVolumeOpenMode::append)) return "a";
  if (modes == (fskit::FSVolumeOpenMode::read | fskit::FSVolumeOpenMode::write | fskit::FSVolumeOpenMode::append))
    return "ra";
  switch (modes) {
  case 0: return "-";
  case fskit::FSVolumeOpenMode::read: return "r";
  case fskit::FSVolumeOpenMode::write: return "w";
  case fskit::FSVolumeOpenMode::read | fskit::FSVolumeOpenMode::write: return "rw";
  default: return "?";
  }
}

// The open flags for an item of `type` opened in `modes`.
std::uint32_t openFlags(fskit::FSItemType type, fskit::FSVolumeOpenModes modes) {
  if (type == fskit::FSItemType::directory) return 0;
  std::uint32_t flags = O_RDONLY;
  fskit::FSVolumeOpenModes access = modes & ~fskit::FSVolumeOpenMode::append;
  if (access == (fskit::FSVolumeOpenMode::read | fskit::FSVolumeOpenMode::write)) flags = O_RDWR;
  else if (access == fskit::FSVolumeOpenMode::write) flags = O_WRONLY;
  if (flags != O_RDONLY && (modes & fskit::FSVolumeOpenMode::append)) flags |= O_APPEND;
  // The link itself, not what it points to.
  if (type == fskit::FSItemType::symlink) flags |= O_PATH | O_NOFOLLOW;
  return flags;
}

// Opens a FUSE handle of the item in `modes`.
concurrency::Task<std::shared_ptr<Item::FileHandle>> openHandle(std::shared_ptr<ZVChannel::Channel> channel,
                                                                const ItemRef& item, fskit::FSVolumeOpenModes modes) {
  fskit::FSItemType type = item->attributes()->type();
  std::uint32_t flags = openFlags(type, modes);
  auto opening = Volume::process(channel, Requests::open(item->nodeID(), type == fskit::FSItemType::directory, flags));
  ZVChannel::Reply reply = co_await std::move(opening);
  fuse_open_out out = reply.consume<fuse_open_out>();
  co_return std::make_shared<Item::FileHandle>(modes, out.fh, flags, out.open_flags);
}

bool isPermissionError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& refusal) {
    return refusal.code().category() == std::generic_category() &&
           (refusal.code().value() == EACCES || refusal.code().value() == EPERM);
  } catch (...) {
    return false;
  }
}

concurrency::Task<void> releaseHandle(std::shared_ptr<ZVChannel::Channel> channel, const ItemRef& item,
                                      const Item::FileHandle& handle) {
  bool directory = item->attributes()->type() == fskit::FSItemType::directory;
  auto releasing =
      Volume::process(channel, Requests::release(item->nodeID(), directory, handle.fileDescriptor, handle.flags));
  co_await std::move(releasing);
}

} // namespace

void Volume::openItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item), modes]() -> concurrency::Task<void> {
    ItemRef target = asItem(item, EIO);
    if (target->attributes()->type() == fskit::FSItemType::fifo) throw fskit::fs_errorForPOSIXError(EPERM);
    auto locked = Item::withLocks({Constraint::exclusive(target)}, [&]() -> concurrency::Task<void> {
      log().debug("open name={} modes={}", Item::logName(target->debugName()), modeWord(modes));
      bool directory = target->attributes()->type() == fskit::FSItemType::directory;
      // Opens for appending share a handle of their own: the file system must write
      // their data at the end of the file, and the others' where they say.
      bool appending = !directory && (modes & fskit::FSVolumeOpenMode::append) &&
                       (modes & fskit::FSVolumeOpenMode::write);
      fskit::FSVolumeOpenModes asked = appending ? modes : modes & ~fskit::FSVolumeOpenMode::append;
      auto handle = appending ? target->appendFH() : target->sharedFH();
      auto keep = [&](std::shared_ptr<Item::FileHandle> opened) {
        if (appending) target->setAppendFH(std::move(opened));
        else target->setFH(std::move(opened));
      };
      fskit::FSVolumeOpenModes wanted = handle ? handle->modes | asked : asked;
      if (handle && (directory || wanted == handle->modes)) {
        ++handle->count;
        co_return;
      }
      // A new handle would be opened by node id, which names another object now.
      if (target->state() == Item::State::dangling) throw fskit::fs_errorForPOSIXError(ESTALE);
      ChannelRef channel = self->requireChannel();
      // A handle that does not allow this open's modes is replaced by one
      // opened with both: a file opened for reading and then for writing must
      // be writable through the one handle every open shares.
      auto opening = openHandle(channel, target, wanted);
      std::shared_ptr<Item::FileHandle> opened;
      std::exception_ptr refused;
      try {
        std::shared_ptr<Item::FileHandle> got = co_await std::move(opening);
        opened = std::move(got);
      } catch (...) {
        refused = std::current_exception();
      }
      if (refused) {
        // The creator appending to a file whose mode forbids writing: the file system
        // refuses to open it again, so the creation's own handle, which no open took
        // yet, serves the appends, at the end of the file as the kernel knows it.
        auto created = appending && !handle ? target->sharedFH() : nullptr;
        if (!created || !(created->flags & O_CREAT) || created->count.load() > 0 || !isPermissionError(refused))
          std::rethrow_exception(refused);
        target->setFH(nullptr);
        target->setAppendFH(std::make_shared<Item::FileHandle>(created->modes | asked, created->fileDescriptor,
                                                               created->flags, created->returnedFlags));
        co_return;
      }
      if (!handle) {
        keep(opened);
        co_return;
      }
      opened->count = handle->count.load() + 1;
      keep(opened);
      std::exception_ptr failure;
      try {
        auto releasing = releaseHandle(channel, target, *handle);
        co_await std::move(releasing);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // The name only at debug level: the log is shared by every user's volumes.
        log().error("Failed to release a replaced handle: {}", toFSKitError(failure).description());
        log().debug("The handle not released was one of {}", Item::logName(target->debugName()));
      }
    });
    co_await std::move(locked);
  });
}

void Volume::closeItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item), modes]() -> concurrency::Task<void> {
    ItemRef target = asItem(item, EIO);
    if (target->attributes()->type() == fskit::FSItemType::fifo) throw fskit::fs_errorForPOSIXError(EPERM);
    auto locked = Item::withLocks({Constraint::exclusive(target)}, [&]() -> concurrency::Task<void> {
      log().debug("close name={} modes={}", Item::logName(target->debugName()), modeWord(modes));
      // The last open for appending went: its handle goes with it.
      if (auto appending = target->appendFH(); appending && !(modes & fskit::FSVolumeOpenMode::append)) {
        ChannelRef channel = self->requireChannel();
        auto releasing = releaseHandle(channel, target, *appending);
        co_await std::move(releasing);
        target->setAppendFH(nullptr);
      }
      // Which open closed is not told: the shared count may drop for an open for
      // appending too, which only lets it reach 0 early; the handle goes when no
      // mode is kept.
      auto handle = target->sharedFH();
      if (!handle) co_return;
      // Closes that kept modes may have brought the count to 0 already; it never goes below.
      std::int64_t count = handle->count.load();
      if (count > 0) handle->count = --count;
      if (modes != 0) co_return;
      if (count != 0) {
        log().error("Mismatch of open and close calls");
        throw fskit::fs_errorForPOSIXError(EIO);
      }
      ChannelRef channel = self->requireChannel();
      auto releasing = releaseHandle(channel, target, *handle);
      co_await std::move(releasing);
      target->setFH(nullptr);
    });
    co_await std::move(locked);
  });
}

void Volume::flushItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item), modes]() -> concurrency::Task<void> {
    ItemRef target = asItem(item, EIO);
    if (target->attributes()->type() != fskit::FSItemType::file) co_return;
    auto locked = Item::withLocks({Constraint::exclusive(target)}, [&]() -> concurrency::Task<void> {
      // The handle the closing open wrote through.
      auto handle = (modes & fskit::FSVolumeOpenMode::append) ? target->appendFH() : nullptr;
      if (!handle) handle = target->fh();
      if (!handle) co_return;
      ChannelRef channel = self->requireChannel();
      auto flushing = Volume::process(channel, Requests::flush(target->nodeID(), handle->fileDescriptor));
      co_await std::move(flushing);
    });
    co_await std::move(locked);
  });
}

} // namespace ZVFSModule
