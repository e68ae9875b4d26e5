/*
 * Keeps a complete file tree in memory and serves volume operations from it. Items are shared
 * pointers reachable from root_, and each directory maps names to its children, so a hard link is
 * a second entry for the same item. An operation on an item first casts it to the type used here,
 * which throws on a foreign or null item. Changes to the tree run as a lambda through locked(),
 * which yields 0 or an errno value, while plain reads take lock_ directly. The reply is called
 * after that block, with results copied out beforehand.
 */
#include "MemoryVolume.h"

#include "fskit/Error.h"
#include "fskit/FSDirectoryEntryPacker.h"
#include "fskit/FSFileName.h"
#include "fskit/FSItemAttributes.h"
#include "fskit/FSItemGetAttributesRequest.h"
#include "fskit/FSItemSetAttributesRequest.h"
#include "fskit/FSMutableFileDataBuffer.h"
#include "fskit/FSStatFSResult.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace fuzz {

using namespace fskit;

// One class stands for all item types, and type decides which members matter: data for files,
// target for symbolic links, children for directories. An item lives as long as a directory entry
// or a caller still holds it, so a removed file stays usable through a reference obtained earlier.
class MemoryItem final : public FSItem {
public:
  FSItemType type = FSItemType::unknown;
  // The sizes in here are not kept current; attributesOf() works them out on each request.
  FSItemAttributes::Values values;
  std::vector<std::byte> data;
  std::string target;
  std::map<std::string, std::shared_ptr<MemoryItem>> children;
  std::map<std::string, Data> xattrs;
};

namespace {

Error posix(int code) { return fs_errorForPOSIXError(code); }

// Copies the raw bytes with their length, so no terminator is needed. A null name throws EINVAL,
// which callers rely on instead of checking names themselves.
std::string key(const FSFileNameRef& name) {
  if (!name) throw posix(EINVAL);
  auto bytes = name->data().bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::shared_ptr<MemoryItem> cast(const FSItemRef& item) {
  // The cast gives null both for a null reference and for an item of another class, so both end as
  // EIO.
  auto memory = std::dynamic_pointer_cast<MemoryItem>(item);
  if (!memory) throw posix(EIO);
  return memory;
}

std::shared_ptr<MemoryItem> directoryOf(const FSItemRef& item) {
  auto directory = cast(item);
  if (directory->type != FSItemType::directory) throw posix(ENOTDIR);
  return directory;
}

timespec now() {
  timespec time{};
  clock_gettime(CLOCK_REALTIME, &time);
  return time;
}

// A single clock reading serves both fields, so modify and change time come out equal. Access and
// birth time stay as they were.
void touch(MemoryItem& item) {
  auto time = now();
  item.values.setModifyTime(time);
  item.values.setChangeTime(time);
}

// Reads children and data, so lock_ must be held once the item can be reached by others. The
// result is a separate copy that may be used after unlocking. A directory's size is its number of
// entries.
std::shared_ptr<FSItemAttributes> attributesOf(const MemoryItem& item) {
  auto values = item.values;
  values.setSize(item.type == FSItemType::directory ? item.children.size() : item.data.size());
  // Rounds up to whole 4096-byte blocks: 0 stays 0, 1 gives 4096 and 4097 gives 8192.
  values.setAllocSize((values.size + 4095) / 4096 * 4096);
  return std::make_shared<FSItemAttributes>(values);
}

// Tells whether item is ancestor itself or a directory somewhere below it, comparing by address.
// The recursion ends because the tree has no cycles, which createLink and renameItem preserve by
// refusing directory links and moves below oneself.
bool holds(const MemoryItem& ancestor, const MemoryItem* item) {
  if (&ancestor == item) return true;
  for (auto& [name, child] : ancestor.children)
    if (child->type == FSItemType::directory && holds(*child, item)) return true;
  return false;
}

} // namespace

MemoryVolume::MemoryVolume()
    : FSVolume(FSVolumeIdentifier({0x6d, 0x65, 0x6d}), FSFileName::withString("Memory")) {
  root_ = make(FSItemType::directory, 0755);
}

std::shared_ptr<MemoryItem> MemoryVolume::make(FSItemType type, std::uint32_t mode) {
  auto item = std::make_shared<MemoryItem>();
  item->type = type;
  auto time = now();
  auto& v = item->values;
  v.setType(type);
  // Keeps the permission, set-ID and sticky bits and drops file type bits, since the type is
  // stored separately.
  v.setMode(mode & 07777);
  v.setUID(0);
  v.setGID(0);
  // A directory starts with two links, its name and its own "."; each subdirectory later adds one
  // to its parent.
  v.setLinkCount(type == FSItemType::directory ? 2 : 1);
  // The counter only goes up, so the ID of a removed item is not given out again.
  v.setFileID(nextFileID_++);
  v.setAccessTime(time);
  v.setModifyTime(time);
  v.setChangeTime(time);
  v.setBirthTime(time);
  return item;
}

FSVolumeSupportedCapabilities MemoryVolume::supportedVolumeCapabilities() const {
  FSVolumeSupportedCapabilities capabilities;
  capabilities.supportsSymbolicLinks = true;
  capabilities.supportsHardLinks = true;
  capabilities.supportsSparseFiles = true;
  capabilities.supports64BitObjectIDs = true;
  return capabilities;
}

std::shared_ptr<FSStatFSResult> MemoryVolume::volumeStatistics() {
  auto result = std::make_shared<FSStatFSResult>("memory");
  result->blockSize = result->ioSize = 4096;
  // Fixed figures that do not follow the contents: 1024 blocks of 4096 bytes, all reported free.
  result->totalBlocks = result->freeBlocks = result->availableBlocks = 1024;
  result->totalFiles = result->freeFiles = 1024;
  return result;
}

// Hands out the root item, the starting point for lookups. A nullopt error means success, here and
// in the other replies.
void MemoryVolume::activate(FSTaskOptions, Reply<FSItemRef> reply) { reply(root_, std::nullopt); }
void MemoryVolume::deactivate(FSDeactivateOptions, Reply<> reply) { reply(std::nullopt); }
void MemoryVolume::mount(FSTaskOptions, Reply<> reply) { reply(std::nullopt); }
void MemoryVolume::unmount(Reply<> reply) { reply(std::nullopt); }
void MemoryVolume::synchronize(FSSyncFlags, Reply<> reply) { reply(std::nullopt); }

void MemoryVolume::getAttributes(std::shared_ptr<FSItemGetAttributesRequest>, FSItemRef item,
                                 Reply<std::shared_ptr<FSItemAttributes>> reply) {
  auto self = cast(item);
  std::shared_ptr<FSItemAttributes> attributes;
  {
    std::lock_guard guard(lock_);
    attributes = attributesOf(*self);
  }
  reply(attributes, std::nullopt);
}

void MemoryVolume::setAttributes(std::shared_ptr<FSItemSetAttributesRequest> change, FSItemRef item,
                                 Reply<std::shared_ptr<FSItemAttributes>> reply) {
  auto self = cast(item);
  // From here on the decisions use this copy of the request; the request itself is only told at
  // the end what was applied.
  auto v = change->snapshot();
  std::shared_ptr<FSItemAttributes> attributes;
  int error = locked([&] {
    // The size comes first because it is the only field that can be refused. An error returns
    // before any other field has changed.
    if (v.isValid(FSItemAttribute::size)) {
      if (self->type == FSItemType::directory) return EISDIR;
      if (self->type != FSItemType::file) return EINVAL;
      if (v.size > maximumFileSize) return EFBIG;
      self->data.resize(v.size);
      // Must precede the time fields below, so that a modify or change time given in the same
      // request wins over the current time.
      touch(*self);
    }
    auto& mine = self->values;
    if (v.isValid(FSItemAttribute::mode)) mine.setMode(v.mode & 07777);
    if (v.isValid(FSItemAttribute::uid)) mine.setUID(v.uid);
    if (v.isValid(FSItemAttribute::gid)) mine.setGID(v.gid);
    if (v.isValid(FSItemAttribute::flags)) mine.setFlags(v.flags);
    if (v.isValid(FSItemAttribute::accessTime)) mine.setAccessTime(v.accessTime);
    if (v.isValid(FSItemAttribute::modifyTime)) mine.setModifyTime(v.modifyTime);
    if (v.isValid(FSItemAttribute::changeTime)) mine.setChangeTime(v.changeTime);
    if (v.isValid(FSItemAttribute::birthTime)) mine.setBirthTime(v.birthTime);
    // Reports only those requested fields that were applied above; other valid bits are masked out
    // and stay unconsumed.
    change->consume(v.valid & (FSItemAttribute::size | FSItemAttribute::mode | FSItemAttribute::uid |
                               FSItemAttribute::gid | FSItemAttribute::flags | FSItemAttribute::accessTime |
                               FSItemAttribute::modifyTime | FSItemAttribute::changeTime |
                               FSItemAttribute::birthTime));
    attributes = attributesOf(*self);
    return 0;
  });
  if (error) return reply(nullptr, posix(error));
  reply(attributes, std::nullopt);
}

void MemoryVolume::lookupItem(FSFileNameRef name, FSItemRef directory, Reply<FSItemRef, FSFileNameRef> reply) {
  auto parent = directoryOf(directory);
  std::shared_ptr<MemoryItem> found;
  {
    std::lock_guard guard(lock_);
    auto child = parent->children.find(key(name));
    // Takes a reference of its own, so the item survives even if another call removes the name
    // before the reply.
    if (child != parent->children.end()) found = child->second;
  }
  if (!found) return reply(nullptr, nullptr, posix(ENOENT));
  reply(found, name, std::nullopt);
}

// Nothing to release: the item's memory goes with its last shared pointer.
void MemoryVolume::reclaimItem(FSItemRef, Reply<> reply) { reply(std::nullopt); }

void MemoryVolume::readSymbolicLink(FSItemRef item, Reply<FSFileNameRef> reply) {
  auto self = cast(item);
  if (self->type != FSItemType::symlink) return reply(nullptr, posix(EINVAL));
  // No lock is needed, because the target is written once, before the link gets its name in a
  // directory.
  reply(FSFileName::withString(self->target), std::nullopt);
}

void MemoryVolume::createItem(FSFileNameRef name, FSItemType type, FSItemRef directory,
                              std::shared_ptr<FSItemSetAttributesRequest> attributes,
                              Reply<FSItemRef, FSFileNameRef> reply) {
  auto parent = directoryOf(directory);
  // Symbolic links are refused here, as they need a target and have createSymbolicLink for that.
  if (type != FSItemType::file && type != FSItemType::directory && type != FSItemType::fifo &&
      type != FSItemType::socket)
    return reply(nullptr, nullptr, posix(ENOTSUP));
  auto v = attributes ? attributes->snapshot() : FSItemAttributes::Values{};
  std::shared_ptr<MemoryItem> item;
  int error = locked([&] {
    auto entry = key(name);
    // Checked before make(), so a duplicate name uses up no file ID and leaves the parent
    // unchanged.
    if (parent->children.count(entry)) return EEXIST;
    item = make(type, v.isValid(FSItemAttribute::mode) ? v.mode : 0644);
    if (v.isValid(FSItemAttribute::uid)) item->values.setUID(v.uid);
    if (v.isValid(FSItemAttribute::gid)) item->values.setGID(v.gid);
    parent->children.emplace(entry, item);
    // The ".." of the new directory counts as a link to its parent: a fresh root goes from 2 to 3.
    if (type == FSItemType::directory) parent->values.setLinkCount(parent->values.linkCount + 1);
    touch(*parent);
    return 0;
  });
  if (error) return reply(nullptr, nullptr, posix(error));
  // Only reached on success, and only for the three fields createItem looks at. A size or time in
  // the request stays unconsumed.
  if (attributes) attributes->consume(v.valid & (FSItemAttribute::mode | FSItemAttribute::uid | FSItemAttribute::gid));
  reply(item, name, std::nullopt);
}

void MemoryVolume::createSymbolicLink(FSFileNameRef name, FSItemRef directory,
                                      std::shared_ptr<FSItemSetAttributesRequest>, FSFileNameRef contents,
                                      Reply<FSItemRef, FSFileNameRef> reply) {
  auto parent = directoryOf(directory);
  std::shared_ptr<MemoryItem> item;
  int error = locked([&] {
    auto entry = key(name);
    if (parent->children.count(entry)) return EEXIST;
    item = make(FSItemType::symlink, 0777);
    // A null target throws here, before the name is entered, so no link without a target can be
    // found.
    item->target = key(contents);
    parent->children.emplace(entry, item);
    touch(*parent);
    return 0;
  });
  if (error) return reply(nullptr, nullptr, posix(error));
  reply(item, name, std::nullopt);
}

void MemoryVolume::createLink(FSItemRef item, FSFileNameRef name, FSItemRef directory, Reply<FSFileNameRef> reply) {
  auto self = cast(item);
  auto parent = directoryOf(directory);
  // A directory with two parents could form a cycle, on which holds() would not end.
  if (self->type == FSItemType::directory) return reply(nullptr, posix(EPERM));
  int error = locked([&] {
    auto entry = key(name);
    if (parent->children.count(entry)) return EEXIST;
    if (self->values.linkCount >= maximumLinkCount()) return EMLINK;
    // Both names now lead to the same object, so a write through one shows through the other.
    parent->children.emplace(entry, self);
    self->values.setLinkCount(self->values.linkCount + 1);
    touch(*parent);
    return 0;
  });
  if (error) return reply(nullptr, posix(error));
  reply(name, std::nullopt);
}

void MemoryVolume::removeItem(FSItemRef item, FSFileNameRef name, FSItemRef directory, Reply<> reply) {
  auto self = cast(item);
  auto parent = directoryOf(directory);
  int error = locked([&] {
    auto child = parent->children.find(key(name));
    // The name must still lead to this very item. If it was given to another item in the meantime,
    // that one is left alone.
    if (child == parent->children.end() || child->second != self) return ENOENT;
    if (self->type == FSItemType::directory) {
      if (!self->children.empty()) return ENOTEMPTY;
      parent->values.setLinkCount(parent->values.linkCount - 1);
    }
    parent->children.erase(child);
    // Takes away one name only. With a second hard link the count goes from 2 to 1 and the data
    // remains.
    self->values.setLinkCount(self->values.linkCount - 1);
    touch(*parent);
    return 0;
  });
  if (error) return reply(posix(error));
  reply(std::nullopt);
}

// What moves is whatever sourceName leads to; the item argument is not used. A null overItem asks
// for a plain move and fails with EEXIST on a taken name, while a non-null one asks for an
// exchange.
void MemoryVolume::renameItem(FSItemRef, FSItemRef sourceDirectory, FSFileNameRef sourceName,
                              FSFileNameRef destinationName, FSItemRef destinationDirectory, FSItemRef overItem,
                              Reply<FSFileNameRef> reply) {
  auto from = directoryOf(sourceDirectory);
  auto to = directoryOf(destinationDirectory);
  int error = locked([&] {
    auto source = from->children.find(key(sourceName));
    if (source == from->children.end()) return ENOENT;
    // Holds the item while it is in neither directory, between the erase and the emplace below.
    auto moving = source->second;
    auto destination = to->children.find(key(destinationName));
    // No directory goes below itself.
    if (moving->type == FSItemType::directory && holds(*moving, to.get())) return EINVAL;
    if (overItem) {
      // An exchange of the two names.
      if (destination == to->children.end()) return ENOENT;
      auto other = destination->second;
      // The other item goes the opposite way, so the same rule applies to it: from must not lie
      // inside it.
      if (other->type == FSItemType::directory && holds(*other, from.get())) return EINVAL;
      // Only the values change places. Each name stays in its directory and now leads to the other
      // item.
      std::swap(source->second, destination->second);
      if ((moving->type == FSItemType::directory) != (other->type == FSItemType::directory)) {
        // Moving a directory out in exchange for a file gives shift 1: from loses a link and to
        // gains one. The opposite exchange gives -1 and turns this round. Two items of the same
        // sort need no change, and within one directory the two steps cancel out.
        std::int32_t shift = moving->type == FSItemType::directory ? 1 : -1;
        from->values.setLinkCount(from->values.linkCount - shift);
        to->values.setLinkCount(to->values.linkCount + shift);
      }
    } else {
      if (destination != to->children.end()) return EEXIST;
      from->children.erase(source);
      to->children.emplace(key(destinationName), moving);
      if (moving->type == FSItemType::directory) {
        from->values.setLinkCount(from->values.linkCount - 1);
        to->values.setLinkCount(to->values.linkCount + 1);
      }
    }
    touch(*from);
    touch(*to);
    return 0;
  });
  if (error) return reply(nullptr, posix(error));
  reply(destinationName, std::nullopt);
}

void MemoryVolume::enumerateDirectory(FSItemRef directory, FSDirectoryCookie startingAt, FSDirectoryVerifier,
                                      std::shared_ptr<FSItemGetAttributesRequest> attributes,
                                      std::shared_ptr<FSDirectoryEntryPacker> packer,
                                      Reply<FSDirectoryVerifier> reply) {
  auto self = directoryOf(directory);
  // The entries as they stand now; a cookie is an entry's position plus one.
  std::vector<std::pair<std::string, std::shared_ptr<MemoryItem>>> entries;
  // Runs parallel to entries, with null where no attributes are wanted, so one index serves both.
  // Both are filled under one lock, so the packer sees a single state of the directory and runs
  // unlocked.
  std::vector<std::shared_ptr<FSItemAttributes>> entryAttributes;
  bool wantAttributes = attributes && attributes->wantedAttributes() != 0;
  {
    std::lock_guard guard(lock_);
    for (auto& [name, child] : self->children) {
      entries.emplace_back(name, child);
      entryAttributes.push_back(wantAttributes ? attributesOf(*child) : nullptr);
    }
  }
  // With a, b and c, packing a and b hands out cookies 1 and 2. Resuming at 2 starts with c.
  // Cookie 0 starts at the beginning, and one past the end packs nothing but still succeeds. The
  // map's sorted order keeps positions the same between calls while the directory is unchanged.
  for (std::size_t i = startingAt; i < entries.size(); ++i) {
    auto& [name, child] = entries[i];
    if (!packer->packEntry(FSFileName::withString(name), child->type, child->values.fileID, i + 1,
                           entryAttributes[i]))
      break;
  }
  reply(FSDirectoryVerifierInitial, std::nullopt);
}

// Only checks that the item belongs here. No open state is kept, so closeItem has nothing to undo.
void MemoryVolume::openItem(FSItemRef item, FSVolumeOpenModes, Reply<> reply) {
  cast(item);
  reply(std::nullopt);
}

void MemoryVolume::closeItem(FSItemRef item, FSVolumeOpenModes, Reply<> reply) {
  cast(item);
  reply(std::nullopt);
}

void MemoryVolume::read(FSItemRef item, std::int64_t offset, std::int64_t length,
                        std::shared_ptr<FSMutableFileDataBuffer> buffer, Reply<std::int64_t> reply) {
  auto self = cast(item);
  if (self->type == FSItemType::directory) return reply(0, posix(EISDIR));
  if (offset < 0 || length < 0) return reply(0, posix(EINVAL));
  auto bytes = buffer->mutableBytes();
  std::size_t done = 0;
  {
    std::lock_guard guard(lock_);
    // A read at or past the end succeeds with 0 bytes. The test also keeps the subtraction below
    // from wrapping.
    if (static_cast<std::uint64_t>(offset) < self->data.size()) {
      // The smallest of buffer, request and remaining data wins: 10 bytes of data, offset 6,
      // length 8 and a 16-byte buffer give 4.
      done = std::min({bytes.size(), static_cast<std::size_t>(length),
                       self->data.size() - static_cast<std::size_t>(offset)});
      std::memcpy(bytes.data(), self->data.data() + offset, done);
    }
  }
  reply(static_cast<std::int64_t>(done), std::nullopt);
}

void MemoryVolume::write(Data contents, FSItemRef item, std::int64_t offset, Reply<std::int64_t> reply) {
  auto self = cast(item);
  if (self->type == FSItemType::directory) return reply(0, posix(EISDIR));
  if (offset < 0) return reply(0, posix(EINVAL));
  // Compares by subtraction, so offset plus size is not formed before it is known to fit. The
  // first test keeps the difference from going below zero.
  if (static_cast<std::uint64_t>(offset) > maximumFileSize || contents.size() > maximumFileSize - offset)
    return reply(0, posix(EFBIG));
  {
    std::lock_guard guard(lock_);
    std::size_t end = static_cast<std::size_t>(offset) + contents.size();
    // Grows the file but does not shrink it, and new bytes are zero. Writing 2 bytes at offset 10
    // to a 4-byte file makes it 12 long, with bytes 4 to 9 zero.
    if (self->data.size() < end) self->data.resize(end);
    if (!contents.empty()) std::memcpy(self->data.data() + offset, contents.data(), contents.size());
    touch(*self);
  }
  reply(static_cast<std::int64_t>(contents.size()), std::nullopt);
}

void MemoryVolume::xattrs(FSItemRef item, Reply<std::vector<FSFileNameRef>> reply) {
  auto self = cast(item);
  std::vector<FSFileNameRef> names;
  {
    std::lock_guard guard(lock_);
    for (auto& [name, value] : self->xattrs) names.push_back(FSFileName::withString(name));
  }
  reply(std::move(names), std::nullopt);
}

void MemoryVolume::xattr(FSFileNameRef name, FSItemRef item, Reply<Data> reply) {
  auto self = cast(item);
  // The optional keeps a missing attribute, answered with ENODATA, apart from one that exists with
  // an empty value.
  std::optional<Data> value;
  {
    std::lock_guard guard(lock_);
    auto found = self->xattrs.find(key(name));
    if (found != self->xattrs.end()) value = found->second;
  }
  if (!value) return reply({}, posix(ENODATA));
  reply(*value, std::nullopt);
}

void MemoryVolume::setXattr(FSFileNameRef name, std::optional<Data> value, FSItemRef item, FSSetXattrPolicy policy,
                            Reply<> reply) {
  auto self = cast(item);
  int error = locked([&] {
    auto found = self->xattrs.find(key(name));
    bool exists = found != self->xattrs.end();
    // Removal is finished inside the switch, since it needs no value. The other policies only
    // check whether the name exists and then go on to the common store below.
    switch (policy) {
    case FSSetXattrPolicy::remove:
      if (!exists) return ENODATA;
      self->xattrs.erase(found);
      return 0;
    case FSSetXattrPolicy::mustCreate:
      if (exists) return EEXIST;
      break;
    case FSSetXattrPolicy::mustReplace:
      if (!exists) return ENODATA;
      break;
    case FSSetXattrPolicy::alwaysSet: break;
    default: return EINVAL;
    }
    // Comes after the policy check, so mustCreate on an existing name reports EEXIST even without
    // a value. A value that is present but empty is stored.
    if (!value) return EINVAL;
    self->xattrs.insert_or_assign(key(name), *value);
    return 0;
  });
  reply(error ? std::optional<Error>(posix(error)) : std::nullopt);
}

} // namespace fuzz
