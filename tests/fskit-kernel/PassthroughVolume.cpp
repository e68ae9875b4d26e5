/*
 * Serves a directory of the host's file system as a volume, turning each volume request into
 * system calls on descriptors. activate opens the directory as the root item; find then opens
 * names below it and keeps one item per device and inode in items_, until reclaimItem drops it. An
 * item carries an O_PATH descriptor that identifies the file, and a regular file gets a second
 * descriptor for its data in openItem, which read and write depend on. lock_ guards the item map,
 * and each item's own lock guards its data descriptor. Failures travel through the reply as POSIX
 * errors, except that cast throws.
 */
#include "PassthroughVolume.h"

#include "fskit/FSStatFSResult.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace fskit::testing {

namespace {

Error posix(int code) { return fs_errorForPOSIXError(code); }
// Must be evaluated right after the failing call, before another call can overwrite errno.
Error lastError() { return posix(errno); }

// Copies the raw bytes of the name, which gives the system calls below the terminated string they
// need. The name must not be null.
std::string text(const FSFileNameRef& name) {
  return std::string(reinterpret_cast<const char*>(name->data().data()), name->data().size());
}

FSItemType typeOf(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFREG: return FSItemType::file;
  case S_IFDIR: return FSItemType::directory;
  case S_IFLNK: return FSItemType::symlink;
  case S_IFIFO: return FSItemType::fifo;
  case S_IFCHR: return FSItemType::characterDevice;
  case S_IFBLK: return FSItemType::blockDevice;
  case S_IFSOCK: return FSItemType::socket;
  default: return FSItemType::unknown;
  }
}

// Some file systems report DT_UNKNOWN for their entries; those come out as unknown here, even when
// the attributes packed beside them tell the true type.
FSItemType typeOfDirent(unsigned char type) {
  switch (type) {
  case DT_REG: return FSItemType::file;
  case DT_DIR: return FSItemType::directory;
  case DT_LNK: return FSItemType::symlink;
  case DT_FIFO: return FSItemType::fifo;
  case DT_CHR: return FSItemType::characterDevice;
  case DT_BLK: return FSItemType::blockDevice;
  case DT_SOCK: return FSItemType::socket;
  default: return FSItemType::unknown;
  }
}

// Splits st_mode in two: the low twelve bits become the mode and the rest the type, so 0100644
// gives mode 0644 and type file.
std::shared_ptr<FSItemAttributes> attributesOf(const struct stat& st) {
  FSItemAttributes::Values v;
  v.setUID(st.st_uid);
  v.setGID(st.st_gid);
  v.setMode(st.st_mode & 07777);
  v.setType(typeOf(st.st_mode));
  v.setLinkCount(static_cast<std::uint32_t>(st.st_nlink));
  v.setSize(static_cast<std::uint64_t>(st.st_size));
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. For a sparse file this can be far below the size.
  v.setAllocSize(static_cast<std::uint64_t>(st.st_blocks) * 512);
  v.setFileID(st.st_ino);
  v.setAccessTime(st.st_atim);
  v.setModifyTime(st.st_mtim);
  v.setChangeTime(st.st_ctim);
  // struct stat has no birth time, so the change time is given in its place.
  v.setBirthTime(st.st_ctim);
  return std::make_shared<FSItemAttributes>(v);
}

} // namespace

// An O_PATH descriptor refuses calls such as fchmod and read. Going through this link reaches the
// same file by a path, even after it was renamed or unlinked. The path holds only within this
// process and while the descriptor stays open.
std::string PassthroughItem::procPath() const { return "/proc/self/fd/" + std::to_string(path.get()); }

PassthroughVolume::PassthroughVolume(std::string directory)
    : FSVolume(FSVolumeIdentifier({0x70, 0x61, 0x73, 0x73}), FSFileName::withString("Passthrough")),
      directory_(std::move(directory)) {}

// Turns a null item, or one of another class, into a thrown EIO. lookupItem catches it and
// replies; the other methods let it pass to their caller without replying.
std::shared_ptr<PassthroughItem> PassthroughVolume::cast(const FSItemRef& item) {
  auto passthrough = std::dynamic_pointer_cast<PassthroughItem>(item);
  if (!passthrough) throw posix(EIO);
  return passthrough;
}

// Counts the root as well once the volume was activated, since reclaimItem never drops it.
std::size_t PassthroughVolume::liveItems() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

// Opens the name first and identifies it afterwards through the descriptor, so a rename in between
// cannot mix up two files. Throws the POSIX error when either step fails; nothing has entered the
// map by then.
std::shared_ptr<PassthroughItem> PassthroughVolume::find(const PassthroughItem& directory, const std::string& name) {
  // O_PATH needs no read permission on the file and does not block on a fifo; with O_NOFOLLOW a
  // symbolic link is opened itself instead of its target.
  support::UniqueFd fd(::openat(directory.path.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw lastError();
  struct stat st {};
  if (::fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) throw lastError();
  std::lock_guard guard(lock_);
  // Two hard links to one file share this key and therefore one item, which keeps the name it was
  // first found under. The item's open descriptor pins the inode, so its number cannot be reused
  // for another file while the item is in the map. When the slot is already filled, the new
  // descriptor is simply closed.
  auto& slot = items_[{st.st_dev, st.st_ino}];
  if (!slot) slot = std::make_shared<PassthroughItem>(std::move(fd), st.st_dev, st.st_ino, typeOf(st.st_mode), name);
  return slot;
}

FSVolumeSupportedCapabilities PassthroughVolume::supportedVolumeCapabilities() const {
  FSVolumeSupportedCapabilities capabilities;
  capabilities.supportsSymbolicLinks = true;
  capabilities.supportsHardLinks = true;
  capabilities.supportsSparseFiles = true;
  capabilities.supports2TBFiles = true;
  capabilities.supports64BitObjectIDs = true;
  return capabilities;
}

std::shared_ptr<FSStatFSResult> PassthroughVolume::volumeStatistics() {
  auto result = std::make_shared<FSStatFSResult>("passthrough");
  struct statvfs st {};
  // Before activation there is no root to ask, and the result goes back without figures.
  if (!root_ || ::fstatvfs(root_->path.get(), &st) != 0) return result;
  // statvfs counts its blocks in units of f_frsize, so that is the block size the totals belong
  // to; f_bsize is the preferred transfer size.
  result->blockSize = st.f_frsize;
  result->ioSize = st.f_bsize;
  result->totalBlocks = st.f_blocks;
  result->freeBlocks = st.f_bfree;
  result->availableBlocks = st.f_bavail;
  result->totalFiles = st.f_files;
  result->freeFiles = st.f_ffree;
  return result;
}

// Must succeed before other requests can be served, since lookups start at the item it replies
// with. Activating again finds the existing slot and gives the same root item, as long as the
// directory is still the same inode.
void PassthroughVolume::activate(FSTaskOptions, Reply<FSItemRef> reply) {
  support::UniqueFd fd(::open(directory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return reply(nullptr, lastError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return reply(nullptr, lastError());
  {
    std::lock_guard guard(lock_);
    auto& slot = items_[{st.st_dev, st.st_ino}];
    if (!slot) slot = std::make_shared<PassthroughItem>(std::move(fd), st.st_dev, st.st_ino, FSItemType::directory, "/");
    root_ = slot;
  }
  active_ = true;
  reply(root_, std::nullopt);
}

// Keeps the root and the item map; the count lets a test see how often the volume was ended.
void PassthroughVolume::deactivate(FSDeactivateOptions, Reply<> reply) {
  active_ = false;
  ++deactivations_;
  reply(std::nullopt);
}

// Neither needs work here: activate has already opened the directory that all later calls start
// from.
void PassthroughVolume::mount(FSTaskOptions, Reply<> reply) { reply(std::nullopt); }
void PassthroughVolume::unmount(Reply<> reply) { reply(std::nullopt); }

void PassthroughVolume::synchronize(FSSyncFlags, Reply<> reply) {
  if (root_ && ::syncfs(root_->path.get()) != 0) return reply(lastError());
  reply(std::nullopt);
}

void PassthroughVolume::getAttributes(std::shared_ptr<FSItemGetAttributesRequest>, FSItemRef item,
                                      Reply<std::shared_ptr<FSItemAttributes>> reply) {
  auto self = cast(item);
  struct stat st {};
  // An empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer is right for
  // an unlinked file and, for a symbolic link, describes the link.
  if (::fstatat(self->path.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return reply(nullptr, lastError());
  reply(attributesOf(st), std::nullopt);
}

// Applies the changes one after another and consumes each attribute once it took effect, which
// tells the requester what was honoured. The first failure ends the call with its error, and the
// changes made before it remain. Success replies with attributes read afresh.
void PassthroughVolume::setAttributes(std::shared_ptr<FSItemSetAttributesRequest> change, FSItemRef item,
                                      Reply<std::shared_ptr<FSItemAttributes>> reply) {
  auto self = cast(item);
  auto v = change->snapshot();
  std::string path = self->procPath();
  if (v.isValid(FSItemAttribute::mode) && self->type != FSItemType::symlink) {
    if (::chmod(path.c_str(), v.mode & 07777) != 0) return reply(nullptr, lastError());
    change->consume(FSItemAttribute::mode);
  }
  if (v.isValid(FSItemAttribute::uid) || v.isValid(FSItemAttribute::gid)) {
    // An id of -1 tells the kernel to leave that one alone, so a change of only the owner keeps
    // the group.
    uid_t uid = v.isValid(FSItemAttribute::uid) ? v.uid : static_cast<uid_t>(-1);
    gid_t gid = v.isValid(FSItemAttribute::gid) ? v.gid : static_cast<gid_t>(-1);
    if (::fchownat(self->path.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
      return reply(nullptr, lastError());
    change->consume(v.valid & (FSItemAttribute::uid | FSItemAttribute::gid));
  }
  if (v.isValid(FSItemAttribute::size)) {
    int result;
    {
      std::lock_guard guard(self->lock);
      // A descriptor already open for writing can be resized even if the file's mode has since
      // lost its write permission, which truncate by path would check again. The item's lock keeps
      // the descriptor from being swapped or closed during the call.
      result = self->data && (self->dataModes & FSVolumeOpenMode::write)
                   ? ::ftruncate(self->data->get(), static_cast<off_t>(v.size))
                   : ::truncate(path.c_str(), static_cast<off_t>(v.size));
    }
    if (result != 0) return reply(nullptr, lastError());
    change->consume(FSItemAttribute::size);
  }
  if ((v.isValid(FSItemAttribute::accessTime) || v.isValid(FSItemAttribute::modifyTime)) &&
      self->type != FSItemType::symlink) {
    // UTIME_OMIT leaves a time as it is, so setting only the modify time does not touch the access
    // time.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (v.isValid(FSItemAttribute::accessTime)) times[0] = v.accessTime;
    if (v.isValid(FSItemAttribute::modifyTime)) times[1] = v.modifyTime;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return reply(nullptr, lastError());
    change->consume(v.valid & (FSItemAttribute::accessTime | FSItemAttribute::modifyTime));
  }
  getAttributes(nullptr, item, std::move(reply));
}

void PassthroughVolume::lookupItem(FSFileNameRef name, FSItemRef directory, Reply<FSItemRef, FSFileNameRef> reply) {
  // find and cast report by throwing; this is where their errors become a reply.
  try {
    reply(find(*cast(directory), text(name)), name, std::nullopt);
  } catch (const Error& error) {
    reply(nullptr, nullptr, error);
  }
}

void PassthroughVolume::reclaimItem(FSItemRef item, Reply<> reply) {
  auto self = cast(item);
  {
    std::lock_guard guard(lock_);
    auto found = items_.find({self->device, self->inode});
    // Erases only if the map still holds this very object, since the key could by now belong to a
    // newer item for the same file. The root stays for the life of the volume. Whoever still holds
    // the item keeps its descriptors open.
    if (found != items_.end() && found->second == self && self != root_) items_.erase(found);
  }
  reply(std::nullopt);
}

void PassthroughVolume::readSymbolicLink(FSItemRef item, Reply<FSFileNameRef> reply) {
  auto self = cast(item);
  std::vector<char> buffer(PATH_MAX);
  ssize_t length = ::readlinkat(self->path.get(), "", buffer.data(), buffer.size());
  if (length < 0) return reply(nullptr, lastError());
  // readlinkat writes no terminator, so the returned length alone marks the end of the target.
  reply(FSFileName::withString(std::string_view(buffer.data(), static_cast<std::size_t>(length))), std::nullopt);
}

// Makes the entry in the backing directory, sets its mode and owner, and then finds it through
// lookupItem, so a new item enters the map the same way as an existing one. Types without a case
// here get ENOTSUP; symbolic links have their own method.
void PassthroughVolume::createItem(FSFileNameRef name, FSItemType type, FSItemRef directory,
                                   std::shared_ptr<FSItemSetAttributesRequest> attributes,
                                   Reply<FSItemRef, FSFileNameRef> reply) {
  auto parent = cast(directory);
  auto v = attributes->snapshot();
  std::string file = text(name);
  mode_t mode = v.isValid(FSItemAttribute::mode) ? (v.mode & 07777) : 0644;
  int dirfd = parent->path.get();
  int result = 0;
  switch (type) {
  case FSItemType::file: {
    // O_EXCL makes an existing name fail with EEXIST instead of opening it. The descriptor closes
    // at the end of this block, because data access goes through openItem.
    support::UniqueFd fd(::openat(dirfd, file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
    result = fd ? 0 : -1;
    break;
  }
  case FSItemType::directory: result = ::mkdirat(dirfd, file.c_str(), mode); break;
  case FSItemType::fifo: result = ::mknodat(dirfd, file.c_str(), S_IFIFO | mode, 0); break;
  case FSItemType::socket: result = ::mknodat(dirfd, file.c_str(), S_IFSOCK | mode, 0); break;
  default: return reply(nullptr, nullptr, posix(ENOTSUP));
  }
  if (result != 0) return reply(nullptr, nullptr, lastError());
  // The mode as asked, not as this process's umask leaves it.
  ::fchmodat(dirfd, file.c_str(), mode, 0);
  if (v.isValid(FSItemAttribute::uid) || v.isValid(FSItemAttribute::gid)) {
    ::fchownat(dirfd, file.c_str(), v.isValid(FSItemAttribute::uid) ? v.uid : static_cast<uid_t>(-1),
               v.isValid(FSItemAttribute::gid) ? v.gid : static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
  }
  attributes->consume(v.valid & (FSItemAttribute::mode | FSItemAttribute::uid | FSItemAttribute::gid));
  lookupItem(name, directory, std::move(reply));
}

void PassthroughVolume::createSymbolicLink(FSFileNameRef name, FSItemRef directory,
                                           std::shared_ptr<FSItemSetAttributesRequest> attributes,
                                           FSFileNameRef contents, Reply<FSItemRef, FSFileNameRef> reply) {
  auto parent = cast(directory);
  std::string file = text(name);
  // The target is stored as given and not checked, so a link to nothing is created all the same.
  if (::symlinkat(text(contents).c_str(), parent->path.get(), file.c_str()) != 0)
    return reply(nullptr, nullptr, lastError());
  auto v = attributes->snapshot();
  if (v.isValid(FSItemAttribute::uid) || v.isValid(FSItemAttribute::gid)) {
    ::fchownat(parent->path.get(), file.c_str(), v.isValid(FSItemAttribute::uid) ? v.uid : static_cast<uid_t>(-1),
               v.isValid(FSItemAttribute::gid) ? v.gid : static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
  }
  lookupItem(name, directory, std::move(reply));
}

void PassthroughVolume::createLink(FSItemRef item, FSFileNameRef name, FSItemRef directory,
                                   Reply<FSFileNameRef> reply) {
  auto self = cast(item);
  auto parent = cast(directory);
  // Links from the descriptor, so the item's current name need not be known. Many kernels allow
  // this only with CAP_DAC_READ_SEARCH and otherwise fail with ENOENT.
  if (::linkat(self->path.get(), "", parent->path.get(), text(name).c_str(), AT_EMPTY_PATH) != 0)
    return reply(nullptr, lastError());
  reply(name, std::nullopt);
}

void PassthroughVolume::removeItem(FSItemRef item, FSFileNameRef name, FSItemRef directory, Reply<> reply) {
  auto self = cast(item);
  auto parent = cast(directory);
  // unlinkat removes a directory only with AT_REMOVEDIR, and refuses that flag for anything else.
  // The item itself stays in the map until it is reclaimed, so open files go on working.
  int flags = self->type == FSItemType::directory ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent->path.get(), text(name).c_str(), flags) != 0) return reply(lastError());
  reply(std::nullopt);
}

void PassthroughVolume::renameItem(FSItemRef, FSItemRef sourceDirectory, FSFileNameRef sourceName,
                                   FSFileNameRef destinationName, FSItemRef destinationDirectory, FSItemRef overItem,
                                   Reply<FSFileNameRef> reply) {
  auto from = cast(sourceDirectory);
  auto to = cast(destinationDirectory);
  // With overItem the two names are swapped in one step, and both must exist. Without it an
  // existing destination fails with EEXIST, so a file the caller did not know of is not
  // overwritten.
  unsigned flags = overItem ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(from->path.get(), text(sourceName).c_str(), to->path.get(), text(destinationName).c_str(), flags) !=
      0)
    return reply(nullptr, lastError());
  reply(destinationName, std::nullopt);
}

// Lists from the given cookie until the directory ends or the packer is full; both count as
// success. Each call opens the directory anew and so has a read position of its own, which lets
// several listings run side by side.
void PassthroughVolume::enumerateDirectory(FSItemRef directory, FSDirectoryCookie startingAt, FSDirectoryVerifier,
                                           std::shared_ptr<FSItemGetAttributesRequest> attributes,
                                           std::shared_ptr<FSDirectoryEntryPacker> packer,
                                           Reply<FSDirectoryVerifier> reply) {
  auto self = cast(directory);
  support::UniqueFd fd(::openat(self->path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return reply(0, lastError());
  // A cookie is the d_off of an entry handed out earlier, which is the position just after it.
  if (startingAt != FSDirectoryCookieInitial && ::lseek(fd.get(), static_cast<off_t>(startingAt), SEEK_SET) < 0)
    return reply(0, lastError());
  bool wantAttributes = attributes && attributes->wantedAttributes() != 0;
  alignas(8) char buffer[32768];
  for (;;) {
    long count = ::syscall(SYS_getdents64, fd.get(), buffer, sizeof buffer);
    if (count < 0) return reply(0, lastError());
    if (count == 0) break;
    for (long at = 0; at < count;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + at);
      // Records vary in length, so the step comes from the record; it is taken here because the
      // continue statements below would otherwise loop on the same entry.
      at += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      std::shared_ptr<FSItemAttributes> entryAttributes;
      if (wantAttributes) {
        struct stat st {};
        // The entry may have been removed since it was read; it is then left out and the listing
        // goes on.
        if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entryAttributes = attributesOf(st);
      }
      // A refused entry is not lost. With a, b and c in the directory and room for two, c is
      // refused, and a call starting at b's cookie begins with c.
      if (!packer->packEntry(FSFileName::withString(name), typeOfDirent(entry->d_type), entry->d_ino,
                             static_cast<FSDirectoryCookie>(entry->d_off), entryAttributes))
        return reply(FSDirectoryVerifierInitial, std::nullopt);
    }
  }
  reply(FSDirectoryVerifierInitial, std::nullopt);
}

// Gives a regular file one data descriptor shared by all its opens, and only ever widens its
// access. Other types succeed without one, so opening a fifo here cannot block.
void PassthroughVolume::openItem(FSItemRef item, FSVolumeOpenModes modes, Reply<> reply) {
  auto self = cast(item);
  if (self->type != FSItemType::file) return reply(std::nullopt);
  std::lock_guard guard(self->lock);
  // Appends land where the kernel says: the host's own numbers are this volume's only writers.
  FSVolumeOpenModes wanted = self->dataModes | (modes & (FSVolumeOpenMode::read | FSVolumeOpenMode::write));
  // The descriptor already covers what is asked. After an open for reading and writing, another
  // for reading ends here; after one for reading only, an open for writing makes wanted both and
  // goes on to O_RDWR.
  if (self->data && wanted == self->dataModes) return reply(std::nullopt);
  int flags = wanted == (FSVolumeOpenMode::read | FSVolumeOpenMode::write) ? O_RDWR
              : wanted == FSVolumeOpenMode::write                         ? O_WRONLY
                                                                          : O_RDONLY;
  // Opened before the old one is given up, so a refused open leaves the item with the access it
  // had.
  support::UniqueFd data(::open(self->procPath().c_str(), flags | O_CLOEXEC));
  if (!data) return reply(lastError());
  // The old descriptor closes when its last holder lets go of it, not necessarily at this
  // assignment.
  self->data = std::make_shared<support::UniqueFd>(std::move(data));
  self->dataModes = wanted;
  reply(std::nullopt);
}

void PassthroughVolume::closeItem(FSItemRef item, FSVolumeOpenModes modes, Reply<> reply) {
  auto self = cast(item);
  // modes are the ones that remain open. While some remain the descriptor stays as it is, even if
  // it allows more than they need; at zero it is dropped, and the next open starts from no access.
  if (modes == 0) {
    std::lock_guard guard(self->lock);
    self->data.reset();
    self->dataModes = 0;
  }
  reply(std::nullopt);
}

// Reads until the request is filled or the file ends, and needs an earlier openItem, or it replies
// EBADF. The offset goes with each call, so concurrent reads on the shared descriptor do not
// disturb one another.
void PassthroughVolume::read(FSItemRef item, std::int64_t offset, std::int64_t length,
                             std::shared_ptr<FSMutableFileDataBuffer> buffer, Reply<std::int64_t> reply) {
  auto data = cast(item)->dataFd();
  if (!data) return reply(0, posix(EBADF));
  auto bytes = buffer->mutableBytes();
  // Bounded by the buffer as well as by the length, and a negative length counts as zero.
  std::size_t wanted = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  std::size_t done = 0;
  while (done < wanted) {
    ssize_t count = ::pread(data->get(), bytes.data() + done, wanted - done, offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return reply(0, lastError());
    // End of file: asked for 4096 bytes of a 1000-byte file, the first call brings 1000, the
    // second 0, and the reply is 1000 without an error.
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  reply(static_cast<std::int64_t>(done), std::nullopt);
}

// Replies with the full size or with an error. After an error the reply says 0, though earlier
// rounds may already have reached the file.
void PassthroughVolume::write(Data contents, FSItemRef item, std::int64_t offset, Reply<std::int64_t> reply) {
  auto data = cast(item)->dataFd();
  if (!data) return reply(0, posix(EBADF));
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t count =
        ::pwrite(data->get(), contents.data() + done, contents.size() - done, offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return reply(0, lastError());
    done += static_cast<std::size_t>(count);
  }
  reply(static_cast<std::int64_t>(done), std::nullopt);
}

void PassthroughVolume::xattrs(FSItemRef item, Reply<std::vector<FSFileNameRef>> reply) {
  auto path = cast(item)->procPath();
  // The first call only asks for the size. Should the list grow before the second one, that fails
  // with ERANGE and the error is passed on.
  ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  if (size < 0) return reply({}, lastError());
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::listxattr(path.c_str(), names.data(), names.size());
  if (size < 0) return reply({}, lastError());
  std::vector<FSFileNameRef> list;
  // The names lie end to end, each with its terminating zero: for user.a and user.b the list is 14
  // bytes long, and at runs 0, 7, 14.
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    std::string_view name(names.data() + at);
    list.push_back(FSFileName::withString(name));
    at += name.size() + 1;
  }
  reply(std::move(list), std::nullopt);
}

void PassthroughVolume::xattr(FSFileNameRef name, FSItemRef item, Reply<Data> reply) {
  auto path = cast(item)->procPath();
  auto key = text(name);
  ssize_t size = ::getxattr(path.c_str(), key.c_str(), nullptr, 0);
  if (size < 0) return reply({}, lastError());
  std::vector<std::byte> value(static_cast<std::size_t>(size));
  size = ::getxattr(path.c_str(), key.c_str(), value.data(), value.size());
  if (size < 0) return reply({}, lastError());
  // The value may have become shorter since its size was asked, so the rest of the buffer is cut
  // off.
  value.resize(static_cast<std::size_t>(size));
  reply(Data(std::move(value)), std::nullopt);
}

void PassthroughVolume::setXattr(FSFileNameRef name, std::optional<Data> value, FSItemRef item,
                                 FSSetXattrPolicy policy, Reply<> reply) {
  auto path = cast(item)->procPath();
  auto key = text(name);
  int result;
  if (policy == FSSetXattrPolicy::remove) {
    result = ::removexattr(path.c_str(), key.c_str());
  } else {
    // A missing value is an error, while an empty one is stored as an attribute of length zero.
    if (!value) return reply(posix(EINVAL));
    // XATTR_CREATE fails with EEXIST if the attribute is there, XATTR_REPLACE with ENODATA if it
    // is not; 0 accepts both.
    int flags = policy == FSSetXattrPolicy::mustCreate    ? XATTR_CREATE
                : policy == FSSetXattrPolicy::mustReplace ? XATTR_REPLACE
                                                          : 0;
    result = ::setxattr(path.c_str(), key.c_str(), value->data(), value->size(), flags);
  }
  if (result != 0) return reply(lastError());
  reply(std::nullopt);
}

} // namespace fskit::testing
