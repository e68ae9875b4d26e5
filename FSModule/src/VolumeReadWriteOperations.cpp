/*
 * Moves file contents between FSKit's buffers and the file system behind the channel. A transfer
 * is cut into chunks that are sent one at a time, each waiting for its answer, until all bytes are
 * moved or an answer falls short; the reply then gets the total. Reads run under the item's
 * reading lock, while writes and appends share one path under its exclusive lock. The file handle
 * is checked before the lock is requested and fetched again once it is held.
 */
#include "VolumeOperationSupport.h"

#include "ZVFSModule/ItemFileHandle.h"
#include "ZVFSModule/RequestExtensions.h"

#include "ZVChannel/fuse_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ZVFSModule {

using namespace operations;

namespace {

using Constraint = Item::LockStateConstraint;

// The handle the item holds now; a close may have released it while the
// caller waited for the lock.
std::shared_ptr<Item::FileHandle> currentHandle(const Item& item, bool appending = false) {
  // Only an append looks at appendFH(), and it falls back to the ordinary handle if there is none.
  // The returned shared pointer keeps the handle object alive while the caller's loop is
  // suspended.
  auto handle = appending ? item.appendFH() : nullptr;
  if (!handle) handle = item.fh();
  if (!handle) throw fskit::fs_errorForPOSIXError(EIO);
  return handle;
}

} // namespace

// With an ioSize() of 100, a length of 250 and a buffer at least that long, the requests ask for
// 100, 100 and 50 bytes. If the second one brings only 60, the loop stops there and replies 160.
void Volume::read(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
                  std::shared_ptr<fskit::FSMutableFileDataBuffer> buffer, fskit::Reply<std::int64_t> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item), offset, length,
                            buffer = std::move(buffer)]() -> concurrency::Task<std::int64_t> {
    ItemRef target = asItem(item, EIO);
    if (!target->fh()) throw fskit::fs_errorForPOSIXError(EIO);
    ChannelRef channel = self->requireChannel();
    // The inner lambda borrows the outer coroutine's variables by reference. That holds because
    // the outer coroutine awaits `locked` before it ends.
    auto locked = Item::withLocks({Constraint::reading(target)}, [&]() -> concurrency::Task<std::int64_t> {
      auto handle = currentHandle(*target);
      // This has to come before the cast to an unsigned offset below, which would turn -1 into
      // 2^64 - 1.
      if (offset < 0) throw fskit::fs_errorForPOSIXError(EINVAL);
      // Never past the end of FSKit's buffer, whatever length it asked for.
      std::int64_t wanted = std::min<std::int64_t>(length, buffer ? static_cast<std::int64_t>(buffer->length()) : 0);
      // Catches a null buffer as well as a zero or negative length, so `buffer` can be
      // dereferenced from here on.
      if (wanted < 1) co_return 0;
      std::uint64_t node = target->nodeID();
      std::span<std::byte> into = buffer->mutableBytes();
      std::int64_t total = 0;
      std::int64_t remaining = wanted;
      for (;;) {
        // A chunk never exceeds what remains, which keeps the subspan inside FSKit's buffer.
        std::int64_t chunk = std::min(self->ioSize(), remaining);
        std::span<std::byte> place = into.subspan(static_cast<std::size_t>(total), static_cast<std::size_t>(chunk));
        ZVChannel::Request request = Requests::read(node, handle->fileDescriptor,
                                                    static_cast<std::uint64_t>(offset + total),
                                                    static_cast<std::uint32_t>(chunk));
        // The reply's bytes are received straight into FSKit's buffer where
        // they fit; `buffer` keeps that memory for as long as they may come.
        request.setReplyDestination({place, buffer});
        auto reading = Volume::process(channel, std::move(request));
        ZVChannel::Reply answer = co_await std::move(reading);
        std::int64_t received = answer.unconsumedCount();
        // Checked before the copy, since a longer answer would run past `place`.
        if (received > chunk) throw fskit::fs_errorForPOSIXError(EIO);
        answer.consume([&](std::span<const std::byte> bytes) {
          // Bytes that were received in place need no copy, and memcpy must not be given
          // overlapping ranges.
          if (!bytes.empty() && bytes.data() != place.data()) std::memcpy(place.data(), bytes.data(), bytes.size());
        });
        total += received;
        remaining -= received;
        if (received < chunk || remaining <= 0) co_return total;
      }
    });
    co_return co_await std::move(locked);
  });
}

void Volume::write(fskit::Data contents, fskit::FSItemRef item, std::int64_t offset, fskit::Reply<std::int64_t> reply) {
  writeContents(std::move(contents), std::move(item), offset, false, std::move(reply));
}

// Differs from write() only in the handle it prefers; the offset is still sent with each request.
void Volume::appendContents(fskit::Data contents, fskit::FSItemRef item, std::int64_t offset,
                            fskit::Reply<std::int64_t> reply) {
  writeContents(std::move(contents), std::move(item), offset, true, std::move(reply));
}

void Volume::writeContents(fskit::Data contents, fskit::FSItemRef item, std::int64_t offset, bool appending,
                           fskit::Reply<std::int64_t> reply) {
  bridge(std::move(reply), [self = shared_from_this(), contents = std::move(contents), item = std::move(item),
                            offset, appending]() -> concurrency::Task<std::int64_t> {
    ItemRef target = asItem(item, EIO);
    if (!target->fh()) throw fskit::fs_errorForPOSIXError(EIO);
    ChannelRef channel = self->requireChannel();
    // With a writeSize() of 128, writing 300 bytes at offset 1000 sends 128 bytes at 1000, 128 at
    // 1128 and 44 at 1256.
    auto locked = Item::withLocks({Constraint::exclusive(target)}, [&]() -> concurrency::Task<std::int64_t> {
      // A size or time an entry said before this write no longer holds.
      target->takeEntryAttributes();
      auto handle = currentHandle(*target, appending);
      if (offset < 0) throw fskit::fs_errorForPOSIXError(EINVAL);
      // An empty write succeeds without a request, though the attributes taken from the entry are
      // already gone by then.
      if (contents.empty()) co_return 0;
      std::uint64_t node = target->nodeID();
      std::int64_t total = 0;
      std::int64_t remaining = static_cast<std::int64_t>(contents.size());
      for (;;) {
        std::int64_t chunk = std::min(self->writeSize(), remaining);
        auto writing = Volume::process(
            channel, Requests::write(node, handle->fileDescriptor, static_cast<std::uint64_t>(offset + total), contents,
                                     static_cast<std::size_t>(total), static_cast<std::uint32_t>(chunk)));
        ZVChannel::Reply answer = co_await std::move(writing);
        fuse_write_out out = answer.consume<fuse_write_out>();
        std::int64_t written = out.size;
        // A count above the chunk would claim bytes that were never sent and push `remaining`
        // below zero.
        if (written > chunk) throw fskit::fs_errorForPOSIXError(EIO);
        total += written;
        remaining -= written;
        // A short write is a success with the count so far; the rest is not retried here.
        if (written < chunk || remaining <= 0) co_return total;
      }
    });
    co_return co_await std::move(locked);
  });
}

} // namespace ZVFSModule
