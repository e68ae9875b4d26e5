// Opens, contents, statistics and access checks.
#include "AttributeConversion.h"
#include "BytePool.h"
#include "KernelSession.h"
#include "RequestBody.h"
#include "KernelRecords.h"

#include "fskit/FSMutableFileDataBuffer.h"
#include "fskit/FSStatFSResult.h"
#include "log/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

namespace fskit::kernel {

namespace {

// The logger is built on first use, and the language makes that first call safe when several
// threads log at once.
const oslog::Logger& log() {
  static const oslog::Logger logger("fskit", "kernel");
  return logger;
}

// A missing error still gives EIO, because callers also come here when the volume reported neither
// an error nor a result, such as createItem without an item.
int codeOf(const std::optional<Error>& error) { return error ? errorNumber(*error) : EIO; }

// Turns open flags into the modes the volume is told. O_RDWR with O_APPEND gives read, write and
// append, O_WRONLY alone gives write, and O_APPEND without write access is dropped, since only the
// two writing cases add it.
FSVolumeOpenModes modesOf(std::uint32_t flags) {
  // The kernel sends an O_APPEND write at the end of the file as it last saw it;
  // only the file system knows the end another writer just moved.
  FSVolumeOpenModes append = (flags & O_APPEND) ? FSVolumeOpenMode::append : 0;
  switch (flags & O_ACCMODE) {
  case O_WRONLY: return FSVolumeOpenMode::write | append;
  case O_RDWR: return FSVolumeOpenMode::read | FSVolumeOpenMode::write | append;
  default: return FSVolumeOpenMode::read;
  }
}

// 1048576 bytes. This is both the size of a pooled buffer and the most one read asks of the
// volume, so the two limits must stay the same.
constexpr std::size_t readBufferSize = 1u << 20;

// Read buffers are reused (see BytePool).
BytePool& readBuffers() {
  // One pool serves every session of the process, and a function static is created only when the
  // first read needs it.
  static BytePool pool(readBufferSize);
  return pool;
}

// Holds one pooled buffer for its own lifetime: taken in the constructor, given back in the
// destructor. Copying is ruled out so that one buffer goes back once.
struct PooledBytes {
  PooledBytes() : bytes(readBuffers().take()) {}
  ~PooledBytes() { readBuffers().give(std::move(bytes)); }
  PooledBytes(const PooledBytes&) = delete;
  PooledBytes& operator=(const PooledBytes&) = delete;
  std::unique_ptr<std::byte[]> bytes;
};

// FSKit's buffer, owning its memory: a volume that still holds the buffer
// after the reply (one whose bytes may still arrive) keeps the memory from
// going to the next read.
struct ReadBuffer final : private PooledBytes, public FSMutableFileDataBuffer {
  // The order of the bases matters. PooledBytes comes first, so the memory exists before the
  // second base gets a span over it, and goes back to the pool only after that base is destroyed.
  // The size may not exceed readBufferSize; read() clamps it first.
  explicit ReadBuffer(std::size_t size) : FSMutableFileDataBuffer(std::span(PooledBytes::bytes.get(), size)) {}
  using PooledBytes::bytes;
};

} // namespace

// Gives null for an unknown number. The caller gets its own shared reference, so a request under
// way keeps its open alive even when release() takes it out of the table meanwhile.
std::shared_ptr<OpenHandle> KernelSession::handle(std::uint64_t fh) const {
  std::lock_guard guard(handlesLock_);
  auto found = handles_.find(fh);
  return found == handles_.end() ? nullptr : found->second;
}

// Numbers only count upwards, so a late request with a released number finds nothing instead of
// somebody else's open.
std::uint64_t KernelSession::addHandle(std::shared_ptr<OpenHandle> handle) {
  std::lock_guard guard(handlesLock_);
  std::uint64_t fh = nextHandle_++;
  handles_[fh] = std::move(handle);
  return fh;
}

// Takes the open out of the node's counts and tells the volume which modes the node's other opens
// still need. It runs as a serialized step, so opens and closes of one node reach the volume one
// after another.
void KernelSession::closeHandle(const std::shared_ptr<OpenHandle>& handle,
                                std::function<void(std::optional<Error>)> done) {
  auto self = shared_from_this();
  nodes_.serialize(handle->nodeid, [self, handle, done](std::function<void()> next) {
    FSVolumeOpenModes keep = self->nodes_.closed(handle->nodeid, handle->modes);
    // A volume without open and close calls still has its opens counted; only the call to it is
    // left out, so the turn ends at once.
    if (!self->openClose_) {
      next();
      return done(std::nullopt);
    }
    // This callable captures by reference and so relies on invoke running it before returning. The
    // reply callable may run later and therefore owns copies of what it uses.
    self->invoke<>([&](Reply<> reply) { self->openClose_->closeItem(handle->item, keep, std::move(reply)); },
                   Reply<>([done, next](std::optional<Error> error) {
                     // The turn is passed on before done runs, because done may drop the node's
                     // last reference, and runNext finds no queue once the node has left the
                     // table.
                     next();
                     done(std::move(error));
                   }));
  });
}

// Counterpart of closeHandle. It does not enter the handle in the table; callers do that once done
// reports success.
void KernelSession::openHandle(const std::shared_ptr<OpenHandle>& handle,
                               std::function<void(std::optional<Error>)> done) {
  auto self = shared_from_this();
  nodes_.serialize(handle->nodeid, [self, handle, done](std::function<void()> next) {
    // Counted first, so a close that runs meanwhile keeps this open's modes.
    self->nodes_.opened(handle->nodeid, handle->modes);
    if (!self->openClose_) {
      next();
      return done(std::nullopt);
    }
    self->invoke<>([&](Reply<> reply) { self->openClose_->openItem(handle->item, handle->modes, std::move(reply)); },
                   Reply<>([self, handle, done, next](std::optional<Error> error) {
                     // The kernel sends no release for an open that failed, so its modes are taken
                     // back here. Otherwise later closes would report them as still in use.
                     if (error) self->nodes_.closed(handle->nodeid, handle->modes);
                     next();
                     done(std::move(error));
                   }));
  });
}

// Serves files and directories alike. The volume opens the item first, then the handle gets its
// number, then the kernel is answered; a failure at any of these steps leaves no handle in the
// table.
void KernelSession::open(const KernelRequestRef& request, Body bytes, bool directory) {
  RequestBody body(bytes);
  fuse_open_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  FSItemRef item = nodeItem(request, request->nodeid);
  if (!item) return;
  auto handle = std::make_shared<OpenHandle>();
  handle->nodeid = request->nodeid;
  handle->item = item;
  handle->directory = directory;
  // A directory is opened for reading whatever flags the kernel sent.
  handle->modes = directory ? FSVolumeOpenMode::read : modesOf(in.flags);
  auto self = shared_from_this();
  auto opened = [self, request, handle](std::optional<Error> error) {
    if (error) return void(self->replyError(request, staleIfGone(codeOf(error))));
    fuse_open_out out{};
    // The number must be in the table before the reply goes out, since the kernel can use it in
    // another request as soon as it has the answer.
    out.fh = self->addHandle(handle);
    if (self->replyRecord(request, out)) return;
    // The kernel never learnt of this open (interrupted): close it again.
    {
      // The lock covers only the erase. It is released before closeHandle, which can call into the
      // volume.
      std::lock_guard guard(self->handlesLock_);
      self->handles_.erase(out.fh);
    }
    self->closeHandle(handle, [](std::optional<Error>) {});
  };
  openHandle(handle, opened);
}

// Runs createItem, takes a node for the item, opens it, reads its attributes and answers entry and
// open in one reply. From the moment the node is acquired this call holds one reference to it. A
// delivered reply hands that reference to the kernel, which later forgets it; the other ways out
// give it back with releaseNode.
void KernelSession::create(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_create_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  auto name = body.takeString();
  if (!name || name->empty()) return void(replyError(request, EINVAL));
  if (static_cast<std::int64_t>(name->size()) > maximumNameLength_) return void(replyError(request, ENAMETOOLONG));
  FSItemRef directory = nodeItem(request, request->nodeid);
  if (!directory) return;
  auto fileName = FSFileName::withString(*name);
  auto attributes = creationAttributes(request, in.mode, FSItemType::file);
  auto self = shared_from_this();
  FSVolumeOpenModes modes = modesOf(in.flags);
  // Decides what a name that already exists means: with O_EXCL the caller gets EEXIST, without it
  // the existing file is opened.
  bool exclusive = in.flags & O_EXCL;

  // Opens the node and answers its entry with the open. An item this call made
  // and cannot open is removed again: a failed creation leaves nothing.
  auto openCreated = [self, request, modes, directory, fileName](FSItemRef item, std::uint64_t nodeid, bool made) {
    auto handle = std::make_shared<OpenHandle>();
    handle->nodeid = nodeid;
    handle->item = item;
    handle->modes = modes;
    auto opened = [self, request, handle, made, directory, fileName](std::optional<Error> error) {
      // Only an item made by this call is removed. A file that was there before has made set to
      // false and takes the branch below, which just answers and drops the reference.
      if (error && made) {
        return self->invoke<>(
            [&](Reply<> reply) { self->operations_->removeItem(handle->item, fileName, directory, std::move(reply)); },
            Reply<>([self, request, handle, error](std::optional<Error> removal) {
              // The caller is told why the open failed; a failure of the removal only goes to the
              // log.
              if (removal) log().error("A new file that could not be opened stays: {}", removal->description());
              self->replyError(request, codeOf(error));
              self->releaseNode(handle->nodeid, 1);
            }));
      }
      if (error) {
        self->replyError(request, codeOf(error));
        return self->releaseNode(handle->nodeid, 1);
      }
      // The volume's open has succeeded by now, so a failure from here on has to undo the table
      // entry, the open and the node reference. The end of the attribute reply does all three.
      std::uint64_t fh = self->addHandle(handle);
      self->invoke<std::shared_ptr<FSItemAttributes>>(
          [&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
            // The inverted zero mask sets every bit, asking for all attributes, because the entry
            // needs a complete record.
            self->operations_->getAttributes(std::make_shared<FSItemGetAttributesRequest>(~FSItemAttributeMask{0}),
                                             handle->item, std::move(reply));
          },
          [self, request, handle, fh, fileName, made](std::shared_ptr<FSItemAttributes> attributes,
                                                      std::optional<Error> error) {
            bool delivered = false;
            // An answer without attributes and without an error becomes EIO through codeOf.
            if (error || !attributes) {
              self->replyError(request, codeOf(error));
            } else {
              // The kernel expects the two records of a create reply directly one after the other.
              // The braces clear them, so fields not set below go out as zero.
              struct {
                fuse_entry_out entry;
                fuse_open_out open;
              } out{};
              out.entry.nodeid = handle->nodeid;
              std::tie(out.entry.entry_valid, out.entry.entry_valid_nsec) = self->validity(self->options_.entryValidity);
              // One snapshot serves both the validity time and the record, so the two describe the
              // same state of the item.
              auto values = attributes->snapshot();
              std::tie(out.entry.attr_valid, out.entry.attr_valid_nsec) = self->attributeValidity(values);
              self->describeNode(values, handle->nodeid, out.entry.attr);
              out.open.fh = fh;
              // Noted before the kernel has the entry and can send requests about it. A
              // file the host just made carries no capability until one is set through it.
              self->rememberEntry(request->nodeid, fileName, handle->nodeid);
              if (made) self->noteNoCapability(handle->nodeid);
              delivered = self->replyRecord(request, out);
              // The kernel did not get the entry, so the note made just before the reply is taken
              // back.
              if (!delivered) self->forgetEntry(request->nodeid, fileName);
            }
            if (delivered) return;
            {
              std::lock_guard guard(self->handlesLock_);
              self->handles_.erase(fh);
            }
            // The close comes first and the reference goes in its callback: dropping the last
            // reference removes the node, and with it the counts and the queue that the close
            // works with.
            self->closeHandle(handle, [self, handle](std::optional<Error>) { self->releaseNode(handle->nodeid, 1); });
          });
    };
    self->openHandle(handle, opened);
  };
  // Without O_EXCL a name that appeared since the kernel looked is opened as it is.
  auto openExisting = [self, request, directory, fileName, openCreated]() {
    self->resolve(request, directory, fileName, [self, request, openCreated](FSItemRef item, std::uint64_t nodeid,
                                                                              std::optional<Error> error) {
      // No node reference has been handed over on this path or the next, so there is nothing to
      // release.
      if (error) return void(self->replyError(request, error));
      if (!item) return void(self->replyError(request, ENOENT));
      // The request was answered while the lookup ran, so no reply can pass the looked-up
      // reference to the kernel any more.
      if (request->isAnswered()) return self->releaseNode(nodeid, 1);
      // Passing false keeps the file if its open fails, and makes no claim that it has no
      // capability.
      openCreated(item, nodeid, false);
    });
  };
  invoke<FSItemRef, FSFileNameRef>(
      [&](Reply<FSItemRef, FSFileNameRef> reply) {
        operations_->createItem(fileName, FSItemType::file, directory, attributes, std::move(reply));
      },
      [self, request, exclusive, openCreated, openExisting](FSItemRef item, FSFileNameRef, std::optional<Error> error) {
        // The domain is checked along with the number, since the same number in another error
        // domain need not mean EEXIST.
        if (error && !exclusive && error->isPOSIX() && error->code() == EEXIST) return openExisting();
        if (error || !item) return void(self->replyError(request, codeOf(error)));
        // While the item is still being reclaimed, acquire gives no id and keeps openExisting to
        // run afterwards. The file exists by then, so the retry looks it up instead of creating it
        // again, and treats it as one that was already there.
        auto id = self->nodes_.acquire(item, openExisting);
        if (!id) return;
        if (request->isAnswered()) return self->releaseNode(*id, 1);
        openCreated(item, *id, true);
      });
}

// The handle leaves the table under the lock, so of two releases of one number the second gets
// EBADF. Requests still running on it hold their own reference.
void KernelSession::release(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_release_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  std::shared_ptr<OpenHandle> open;
  {
    std::lock_guard guard(handlesLock_);
    auto found = handles_.find(in.fh);
    if (found != handles_.end()) {
      open = std::move(found->second);
      handles_.erase(found);
    }
  }
  if (!open) return void(replyError(request, EBADF));
  auto self = shared_from_this();
  closeHandle(open, [self, request](std::optional<Error> error) { self->replyError(request, error); });
}

// Comes at the close of a descriptor, possibly several times for one open when descriptors were
// duplicated, so the handle stays in the table until release().
void KernelSession::flush(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_flush_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  auto open = handle(in.fh);
  if (!open || open->directory) return void(replyError(request, EBADF));
  // Without a flush of its own the volume has nothing to do at a close.
  if (!itemSync_) return void(replyError(request, ENOSYS));
  auto self = shared_from_this();
  invoke<>([&](Reply<> reply) { itemSync_->flushItem(open->item, open->modes, std::move(reply)); },
           Reply<>([self, request](std::optional<Error> error) { self->replyError(request, error); }));
}

// The volume fills a pooled buffer, and the reply is sent straight from it without another copy.
void KernelSession::read(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_read_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  auto open = handle(in.fh);
  if (!open || open->directory) return void(replyError(request, EBADF));
  if (!readWrite_) return void(replyError(request, ENOSYS));
  // The volume takes a signed offset; a larger value would turn negative in the cast below.
  if (in.offset > static_cast<std::uint64_t>(INT64_MAX)) return void(replyError(request, EINVAL));
  // A request for 2 MiB is cut to 1048576 bytes, which keeps the span inside the pooled buffer.
  std::size_t size = std::min<std::size_t>(in.size, readBufferSize);
  auto storage = std::make_shared<ReadBuffer>(size);
  auto self = shared_from_this();
  invoke<std::int64_t>(
      [&](Reply<std::int64_t> reply) {
        readWrite_->read(open->item, static_cast<std::int64_t>(in.offset), static_cast<std::int64_t>(size),
                         storage, std::move(reply));
      },
      [self, request, storage, size](std::int64_t count, std::optional<Error> error) {
        if (error) return void(self->replyError(request, codeOf(error)));
        // The count becomes the length of the reply, so it has to lie within what was asked: with
        // a size of 4096, a count of 5000 gives EIO. A count of 0 is valid and sends an empty
        // reply, the end of the file.
        if (count < 0 || static_cast<std::uint64_t>(count) > size) return void(self->replyError(request, EIO));
        iovec part{storage->bytes.get(), static_cast<std::size_t>(count)};
        self->reply(request, std::span(&part, 1));
      });
}

// The owner, when there is one, keeps the memory behind data alive for as long as the volume holds
// the contents.
void KernelSession::write(const KernelRequestRef& request, Body bytes, Body data, std::shared_ptr<const void> owner) {
  RequestBody body(bytes);
  fuse_write_in in{};
  // The size in the record must match the bytes that came with it, because the reply's count is
  // later checked against it.
  if (!body.take(in) || in.size != data.size()) return void(replyError(request, EINVAL));
  auto open = handle(in.fh);
  if (!open || open->directory) return void(replyError(request, EBADF));
  if (!readWrite_) return void(replyError(request, ENOSYS));
  // Same limit as in read(), but with the error that writes use for an offset beyond the largest
  // file.
  if (in.offset > static_cast<std::uint64_t>(INT64_MAX)) return void(replyError(request, EFBIG));
  // The reader's buffer goes to the volume as it is; without an owner the bytes are copied.
  Data contents = owner ? Data(std::move(owner), data) : Data(data);
  std::uint32_t size = in.size;
  auto self = shared_from_this();
  invoke<std::int64_t>(
      [&](Reply<std::int64_t> reply) {
        auto offset = static_cast<std::int64_t>(in.offset);
        // The choice follows the modes stored at the open, not flags sent with this write.
        if (open->modes & FSVolumeOpenMode::append) readWrite_->appendContents(contents, open->item, offset, std::move(reply));
        else readWrite_->write(contents, open->item, offset, std::move(reply));
      },
      [self, request, size](std::int64_t count, std::optional<Error> error) {
        if (error) return void(self->replyError(request, codeOf(error)));
        // A short write is passed on as it is: 4096 of 8192 bytes answers 4096. A count above the
        // size would claim bytes that were not sent, so it becomes EIO.
        if (count < 0 || static_cast<std::uint64_t>(count) > size) return void(self->replyError(request, EIO));
        fuse_write_out out{};
        out.size = static_cast<std::uint32_t>(count);
        self->replyRecord(request, out);
      });
}

// Serves both FUSE_FSYNC and FUSE_FSYNCDIR, told apart by the opcode. The answer callable is
// shared by both ways of synchronising.
void KernelSession::fsync(const KernelRequestRef& request, Body bytes) {
  auto self = shared_from_this();
  Reply<> answer([self, request](std::optional<Error> error) { self->replyError(request, error); });
  if (!itemSync_) {
    // The kernel takes ENOSYS as nothing to flush for directories.
    if (request->opcode == FUSE_FSYNCDIR) return void(replyError(request, ENOSYS));
    // Without a flush of one item, the volume's synchronisation covers the file.
    invoke<>([&](Reply<> reply) { operations_->synchronize(FSSyncFlags::wait, std::move(reply)); }, answer);
    return;
  }
  RequestBody body(bytes);
  fuse_fsync_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  // Only this open's own file: its outcome alone is the caller's.
  auto open = handle(in.fh);
  // The kind of handle must fit the opcode: a file's handle with FUSE_FSYNCDIR is refused just
  // like a directory's with FUSE_FSYNC.
  if (!open || open->directory != (request->opcode == FUSE_FSYNCDIR)) return void(replyError(request, EBADF));
  bool dataOnly = (in.fsync_flags & FUSE_FSYNC_FDATASYNC) != 0;
  invoke<>([&](Reply<> reply) { itemSync_->synchronizeItem(open->item, dataOnly, std::move(reply)); }, answer);
}

// The block counts are in units of frsize, while bsize is only the preferred transfer size. A
// volume with a block size of 4096 and an I/O size of 0 reports 4096 for both.
void KernelSession::statfs(const KernelRequestRef& request) {
  auto statistics = operations_->volumeStatistics();
  if (!statistics) return void(replyError(request, EIO));
  fuse_statfs_out out{};
  std::uint64_t blockSize = statistics->blockSize ? statistics->blockSize : 4096;
  // Clamped before narrowing, since a plain cast would turn 4294967296 into 0.
  out.st.frsize = static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize, UINT32_MAX));
  std::uint64_t ioSize = statistics->ioSize ? statistics->ioSize : blockSize;
  out.st.bsize = static_cast<std::uint32_t>(std::min<std::uint64_t>(ioSize, UINT32_MAX));
  out.st.blocks = statistics->totalBlocks;
  out.st.bfree = statistics->freeBlocks;
  out.st.bavail = statistics->availableBlocks;
  out.st.files = statistics->totalFiles;
  out.st.ffree = statistics->freeFiles;
  out.st.namelen = static_cast<std::uint32_t>(maximumNameLength_);
  replyRecord(request, out);
}

void KernelSession::access(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_access_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  // Without a check of its own the volume is judged from its attributes.
  if (!accessCheck_ || accessCheck_->isAccessCheckInhibited()) return void(replyError(request, ENOSYS));
  FSAccessMask wanted = 0;
  if (in.mask & R_OK) wanted |= FSAccess::readData;
  if (in.mask & W_OK) wanted |= FSAccess::writeData;
  if (in.mask & X_OK) wanted |= FSAccess::execute;
  // A mask of F_OK has none of the three bits set and asks only whether the item exists, so it
  // succeeds without asking the volume.
  if (wanted == 0) return void(replyError(request, 0));
  FSItemRef item = nodeItem(request, request->nodeid);
  if (!item) return;
  auto self = shared_from_this();
  invoke<bool>([&](Reply<bool> reply) { accessCheck_->checkAccess(item, wanted, std::move(reply)); },
               [self, request](bool granted, std::optional<Error> error) {
                 if (error) return void(self->replyError(request, codeOf(error)));
                 // A refusal arrives as a false result without an error, and becomes EACCES here.
                 self->replyError(request, granted ? 0 : EACCES);
               });
}

} // namespace fskit::kernel
