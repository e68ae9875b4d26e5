#include "VolumeOperationSupport.h"

#include "ZVFSModule/FSItemAttributesExtensions.h"
#include "ZVFSModule/FSItemSetAttributesRequestExtensions.h"
#include "ZVFSModule/FSItemTypeExtensions.h"
#include "ZVFSModule/ItemFileHandle.h"
#include "ZVFSModule/ItemIdentifier.h"
#include "ZVFSModule/RequestExtensions.h"

#include "ZVChannel/ChannelError.h"
#include "ZVChannel/ConsumableError.h"
#include "ZVChannel/fuse_wire.h"

#include "fskit/Error.h"

#include "concurrency/DiscardingTaskGroup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

namespace ZVFSModule {

using namespace operations;

namespace operations {

std::string nameKey(const fskit::FSFileNameRef& name) {
  const auto& data = name->data();
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// Gives back the lookups of listed entries no lookup took.
concurrency::Task<void> forgetEntries(ChannelRef channel, std::vector<fuse_entry_out> entries) {
  for (const auto& entry : entries) {
    try {
      auto forgetting = channel->send(Requests::forget(entry.nodeid, 1));
      co_await std::move(forgetting);
    } catch (...) {
      log().error("Failed to forget node {} of a listed entry", entry.nodeid);
    }
  }
}

// A name that an operation changes in a directory: what its listing kept for it is no longer so.
concurrency::Task<void> dropListedEntry(ChannelRef channel, const ItemRef& directory, const fskit::FSFileNameRef& name) {
  std::optional<fuse_entry_out> entry = directory->listedEntries().drop(nameKey(name));
  if (!entry) co_return;
  std::vector<fuse_entry_out> dropped{*entry};
  auto forgetting = forgetEntries(channel, std::move(dropped));
  co_await std::move(forgetting);
}

} // namespace operations

namespace {

using Constraint = Item::LockStateConstraint;

// Bytes a READDIR asks for.
constexpr std::uint32_t kDirectoryReadSize = 10240;

// The file-type bits MKNOD carries for an item type.
std::uint32_t typeBits(fskit::FSItemType type) {
  switch (type) {
  case fskit::FSItemType::fifo: return S_IFIFO;
  case fskit::FSItemType::characterDevice: return S_IFCHR;
  case fskit::FSItemType::blockDevice: return S_IFBLK;
  case fskit::FSItemType::socket: return S_IFSOCK;
  case fskit::FSItemType::symlink: return S_IFLNK;
  case fskit::FSItemType::file: return S_IFREG;
  case fskit::FSItemType::directory: return S_IFDIR;
  case fskit::FSItemType::unknown: return 0;
  }
  return 0;
}

// The item an entry reply names, entered into the store (one lookup counted)
// and lent to the reply. A new item takes the name and the reply's
// attributes. An entry without a usable identifier is forgotten again and
// fails with EIO. `made`: the reply is a creation's, so it names a new object
// whatever its node id named before.
struct Entered {
  ItemRef item;
  bool isNew = false;
};

concurrency::Task<Entered> enter(ChannelRef channel, LentItems& lent, const fuse_entry_out& entry,
                                 const fskit::FSFileNameRef& name, bool made) {
  fskit::FSItemID identifier = itemIdentifier(entry.nodeid);
  if (entry.nodeid == 0 || identifier == fskit::FSItemIDInvalid) {
    if (entry.nodeid != 0) {
      // The server counted this lookup; give it back.
      try {
        auto forgetting = channel->send(Requests::forget(entry.nodeid, 1));
        co_await std::move(forgetting);
      } catch (...) {
        log().error("Failed to forget node {} of an entry without identifier", entry.nodeid);
      }
    }
    throw fskit::fs_errorForPOSIXError(EIO);
  }
  Entered entered;
  entered.item = lent.lend(identifier, [&](const ItemRef& item) {
    entered.isNew = true;
    item->assertLocked(Item::LockMode::exclusive());
    item->setDebugName(name);
    apply(*item->attributes(), entry.attr);
  }, Item::Store::Incarnation{entry.generation, made});
  co_return entered;
}

// Whether the item's shared open handle may serve a change of its attributes.
// A directory's handle is no file handle, and a resize through a handle opened
// for reading fails where the same change by path succeeds.
bool handleFits(const Item& item, const Item::FileHandle& handle, const fskit::FSItemSetAttributesRequest* change) {
  if (item.attributes()->type() == fskit::FSItemType::directory) return false;
  if (change && change->isValid(fskit::FSItemAttribute::size)) return (handle.modes & fskit::FSVolumeOpenMode::write) != 0;
  return true;
}

// Until when a validity the file system gave holds, from now.
std::chrono::steady_clock::time_point validUntil(std::uint64_t seconds, std::uint32_t nanoseconds) {
  // A validity of years is as good as forever for one following request.
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::min<std::uint64_t>(seconds, 86400)) +
         std::chrono::nanoseconds(std::min<std::uint32_t>(nanoseconds, 999999999));
}

// Until when the file system said an entry's attributes hold.
std::chrono::steady_clock::time_point entryAttributesValidUntil(const fuse_entry_out& entry) {
  return validUntil(entry.attr_valid, entry.attr_valid_nsec);
}

// Until when the file system said an entry's name holds.
std::chrono::steady_clock::time_point entryValidUntil(const fuse_entry_out& entry) {
  return validUntil(entry.entry_valid, entry.entry_valid_nsec);
}

// Sends one request and waits for its reply.
concurrency::Task<ZVChannel::Reply> roundTrip(const ChannelRef& channel, ZVChannel::Request request) {
  auto processing = Volume::process(channel, std::move(request));
  co_return co_await std::move(processing);
}

} // namespace

// ---- Lookup and attributes ------------------------------------------------

void Volume::lookupItem(fskit::FSFileNameRef name, fskit::FSItemRef directory,
                        fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) {
  bridgeLending(shared_from_this(), std::move(reply),
                [self = shared_from_this(), name = std::move(name), directory = std::move(directory)](
                    LentItems& lent) -> concurrency::Task<std::tuple<fskit::FSItemRef, fskit::FSFileNameRef>> {
                  ItemRef parent = asLiveItem(directory, EIO);
                  ChannelRef channel = self->requireChannel();
                  auto locked = Item::withLocks(
                      {Constraint::exclusive(parent)}, [&]() -> concurrency::Task<fskit::FSItemRef> {
                        // The entry a listing just looked up answers the lookup of its name that
                        // follows, as long as the file system said the name holds: its lookup was
                        // counted then and is handed on to the item here.
                        std::vector<fuse_entry_out> stale;
                        std::optional<ListedEntries::Entry> listed = parent->listedEntries().take(nameKey(name), stale);
                        if (!stale.empty()) {
                          auto forgetting = forgetEntries(channel, std::move(stale));
                          co_await std::move(forgetting);
                        }
                        if (listed) {
                          auto entering = enter(channel, lent, listed->entry, name, false);
                          Entered entered = co_await std::move(entering);
                          if (entered.isNew) entered.item->keepEntryAttributes(listed->attributesUntil);
                          co_return entered.item;
                        }
                        auto looking = roundTrip(channel, Requests::lookup(parent->nodeID(), name));
                        ZVChannel::Reply answer = co_await std::move(looking);
                        fuse_entry_out entry = answer.consume<fuse_entry_out>();
                        // A zero node is the server's negative entry: the name does not exist.
                        if (entry.nodeid == 0) throw std::system_error(ENOENT, std::generic_category());
                        auto entering = enter(channel, lent, entry, name, false);
                        Entered entered = co_await std::move(entering);
                        // The attribute request that follows a lookup is answered
                        // from the entry, as long as the file system said it holds.
                        if (entered.isNew) entered.item->keepEntryAttributes(entryAttributesValidUntil(entry));
                        co_return entered.item;
                      });
                  fskit::FSItemRef item = co_await std::move(locked);
                  co_return std::tuple<fskit::FSItemRef, fskit::FSFileNameRef>{item, name};
                });
}

void Volume::getAttributes(std::shared_ptr<fskit::FSItemGetAttributesRequest>, fskit::FSItemRef item,
                           fskit::Reply<std::shared_ptr<fskit::FSItemAttributes>> reply) {
  // What the lookup's entry just said is answered on the spot, without a task.
  if (auto known = std::dynamic_pointer_cast<Item>(item); known && known->takeEntryAttributes())
    return reply(known->attributes(), std::nullopt);
  bridge(std::move(reply), [self = shared_from_this(),
                            item = std::move(item)]() -> concurrency::Task<std::shared_ptr<fskit::FSItemAttributes>> {
    ItemRef target = asItem(item, EIO);
    // What it knew last is all that is left of an object whose number went to another.
    if (target->state() == Item::State::dangling) co_return target->attributes();
    auto locked = Item::withLocks(
        {Item::UpgradableLockStateConstraint::reading(target, true)},
        [&](Item::Upgrade upgrade) -> concurrency::Task<std::shared_ptr<fskit::FSItemAttributes>> {
          auto upgrading = upgrade();
          co_await std::move(upgrading);
          ChannelRef channel = self->requireChannel();
          auto handle = target->fh();
          std::uint64_t fileHandle = handle ? handle->fileDescriptor : 0;
          auto getting = roundTrip(channel, Requests::getattr(target->nodeID(), fileHandle));
          ZVChannel::Reply answer = co_await std::move(getting);
          fuse_attr_out out = answer.consume<fuse_attr_out>();
          apply(*target->attributes(), out.attr);
          co_return target->attributes();
        });
    co_return co_await std::move(locked);
  });
}

void Volume::setAttributes(std::shared_ptr<fskit::FSItemSetAttributesRequest> newAttributes, fskit::FSItemRef item,
                           fskit::Reply<std::shared_ptr<fskit::FSItemAttributes>> reply) {
  bridge(std::move(reply), [self = shared_from_this(), newAttributes = std::move(newAttributes),
                            item = std::move(item)]() -> concurrency::Task<std::shared_ptr<fskit::FSItemAttributes>> {
    ItemRef target = asLiveItem(item, EIO);
    ChannelRef channel = self->requireChannel();
    auto locked = Item::withLocks(
        {Constraint::exclusive(target)}, [&]() -> concurrency::Task<std::shared_ptr<fskit::FSItemAttributes>> {
          // What an entry said before this change no longer holds.
          target->takeEntryAttributes();
          fuse_setattr_in in{};
          if (auto handle = target->fh(); handle && handleFits(*target, *handle, newAttributes.get())) {
            in.fh = handle->fileDescriptor;
            in.valid |= FATTR_FH;
          }
          if (newAttributes) toFUSE(*newAttributes, in);
          auto setting = roundTrip(channel, Requests::setattr(target->nodeID(), in));
          ZVChannel::Reply answer = co_await std::move(setting);
          fuse_attr_out out = answer.consume<fuse_attr_out>();
          apply(*target->attributes(), out.attr);
          co_return target->attributes();
        });
    co_return co_await std::move(locked);
  });
}

// ---- Directory enumeration ------------------------------------------------

namespace {

// One directory record of a READDIR reply.
struct DirectoryRecord {
  fuse_dirent dirent{};
  fskit::FSFileNameRef name;
};

// The next record of a reply, or nothing when 24 or fewer bytes remain. A
// record, name or padding that runs past the reply fails with the reader's
// insufficient-data error; a record without a name is malformed (EIO).
std::optional<DirectoryRecord> nextRecord(ZVChannel::Reply& reply) {
  if (reply.unconsumedCount() <= static_cast<std::ptrdiff_t>(sizeof(fuse_dirent))) return std::nullopt;
  DirectoryRecord record;
  record.dirent = reply.consumePart<fuse_dirent>([](const fuse_dirent& dirent) { return dirent; });
  if (record.dirent.namelen == 0) throw fskit::fs_errorForPOSIXError(EIO);
  auto nameLength = static_cast<std::ptrdiff_t>(record.dirent.namelen);
  record.name = reply.consumePart(nameLength, [](std::span<const std::byte> bytes) {
    return fskit::FSFileName::withData(fskit::Data(bytes));
  });
  std::ptrdiff_t padding = static_cast<std::ptrdiff_t>(FUSE_DIRENT_SIZE(record.dirent.namelen)) -
                           static_cast<std::ptrdiff_t>(sizeof(fuse_dirent)) - nameLength;
  if (padding > 0) reply.consumePart(padding);
  return record;
}

bool isDotOrDotDot(const fskit::FSFileNameRef& name) {
  auto text = name->string();
  return text && (*text == "." || *text == "..");
}

// The attributes of one entry, from a LOOKUP of its name: a listing's inode
// number is no node id to address. The lookup is forgotten again, since the
// entry does not enter the store.
struct FetchedEntry {
  enum class Outcome { found, gone, failed } outcome = Outcome::gone;
  std::shared_ptr<fskit::FSItemAttributes> attributes;
  bool kept = false; // for the lookups and listings that follow
};

// `gone` when the name went meanwhile; `failed` when the file system could not
// tell the entry's attributes (EIO, EACCES, ESTALE, ...): the entry is listed
// without them and fails when it is used, as on a disk. A lost connection
// fails the listing, which must never come back shorter.
concurrency::Task<FetchedEntry> fetchEntry(ChannelRef channel, ItemRef directory, const DirectoryRecord& record,
                                          bool keep) {
  // An entry an earlier call looked up and kept (one the packer had no room for) is as the
  // file system said while its attributes hold.
  if (keep) {
    if (auto kept = directory->listedEntries().find(nameKey(record.name))) {
      auto attributes = std::make_shared<fskit::FSItemAttributes>();
      apply(*attributes, kept->entry.attr);
      if (!attributes->isValid(fskit::FSItemAttribute::fileID)) attributes->setFileID(kept->entry.nodeid);
      co_return FetchedEntry{FetchedEntry::Outcome::found, attributes, true};
    }
  }
  std::optional<fuse_entry_out> entry;
  std::exception_ptr failure;
  bool failed = false;
  try {
    auto looking = roundTrip(channel, Requests::lookup(directory->nodeID(), record.name));
    ZVChannel::Reply answer = co_await std::move(looking);
    entry = answer.consume<fuse_entry_out>();
  } catch (const std::system_error& error) {
    int code = error.code().category() == std::generic_category() ? error.code().value() : 0;
    if (code != ENOENT) failure = std::current_exception();
    failed = code != 0 && code != ENOENT && code != ENOTCONN;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failed) co_return FetchedEntry{FetchedEntry::Outcome::failed, nullptr};
  if (failure) std::rethrow_exception(failure);
  // A zero node is the server's negative entry.
  if (!entry || entry->nodeid == 0) co_return FetchedEntry{};
  auto attributes = std::make_shared<fskit::FSItemAttributes>();
  apply(*attributes, entry->attr);
  if (!attributes->isValid(fskit::FSItemAttribute::fileID)) attributes->setFileID(entry->nodeid);
  // An entry listed with attributes becomes a node of the kernel, whose host looks its name
  // up next: the lookup stays counted for that, while the file system says the name holds.
  if (keep && (entry->entry_valid > 0 || entry->entry_valid_nsec > 0)) {
    ListedEntries::Entry kept{*entry, entryValidUntil(*entry), entryAttributesValidUntil(*entry)};
    std::vector<fuse_entry_out> replaced;
    if (auto previous = directory->listedEntries().keep(nameKey(record.name), kept)) replaced.push_back(*previous);
    if (!replaced.empty()) {
      auto forgetting = forgetEntries(channel, std::move(replaced));
      co_await std::move(forgetting);
    }
    co_return FetchedEntry{FetchedEntry::Outcome::found, attributes, true};
  }
  auto forgetting = channel->send(Requests::forget(entry->nodeid, 1));
  co_await std::move(forgetting);
  co_return FetchedEntry{FetchedEntry::Outcome::found, attributes};
}

// fetchEntry() into `out`, for a task group.
concurrency::Task<void> fetchInto(ChannelRef channel, ItemRef directory, const DirectoryRecord* record, bool keep,
                                  FetchedEntry* out) {
  auto fetching = fetchEntry(std::move(channel), std::move(directory), *record, keep);
  *out = co_await std::move(fetching);
}

// How many entries of a listing are fetched at once. One at first; while the file system
// lets entries be kept, more and more, since the packer may have no room for the last of a
// batch and the next call takes what was kept of them. An entry that cannot be kept would be
// looked up again then, so without that they are fetched one at a time.
constexpr std::size_t kMostFetches = 64;

} // namespace

void Volume::enumerateDirectory(fskit::FSItemRef directory, fskit::FSDirectoryCookie startingAt,
                                fskit::FSDirectoryVerifier, std::shared_ptr<fskit::FSItemGetAttributesRequest> attributes,
                                std::shared_ptr<fskit::FSDirectoryEntryPacker> packer,
                                fskit::Reply<fskit::FSDirectoryVerifier> reply) {
  bridge(std::move(reply), [self = shared_from_this(), directory = std::move(directory), startingAt,
                            attributes = std::move(attributes),
                            packer = std::move(packer)]() -> concurrency::Task<fskit::FSDirectoryVerifier> {
    ItemRef parent = asLiveItem(directory, ENOENT);
    if (!parent->fh()) throw fskit::fs_errorForPOSIXError(EBADF);
    ChannelRef channel = self->requireChannel();
    bool wantsAttributes = attributes && attributes->wantedAttributes() != 0;
    auto locked = Item::withLocks({Constraint::exclusive(parent)}, [&]() -> concurrency::Task<void> {
      // A close may have released the handle while this call waited for the lock.
      auto handle = parent->fh();
      if (!handle) throw fskit::fs_errorForPOSIXError(EBADF);
      std::uint64_t node = parent->nodeID();
      fskit::FSDirectoryCookie cookie = startingAt;
      std::vector<fuse_entry_out> expired = parent->listedEntries().expire();
      if (!expired.empty()) {
        auto forgetting = forgetEntries(channel, std::move(expired));
        co_await std::move(forgetting);
      }
      for (;;) {
        auto reading = roundTrip(channel, Requests::readdir(node, handle->fileDescriptor, cookie, kDirectoryReadSize));
        ZVChannel::Reply answer = co_await std::move(reading);
        if (answer.unconsumedCount() == 0) co_return;
        fskit::FSDirectoryCookie before = cookie;
        std::vector<DirectoryRecord> records;
        while (auto record = nextRecord(answer)) records.push_back(std::move(*record));
        bool anyRecord = !records.empty();
        // The entries that need attributes are looked up side by side, a growing batch at a
        // time, and packed in the listing's order.
        auto needsFetch = [&](const DirectoryRecord& record) {
          if (isDotOrDotDot(record.name)) return false;
          return !isKnownInode(record.dirent.ino) || itemTypeFromFUSE(record.dirent.type) == fskit::FSItemType::unknown ||
                 wantsAttributes;
        };
        std::vector<FetchedEntry> fetched(records.size());
        std::size_t fetchedUpTo = 0;
        std::size_t batch = 1;
        for (std::size_t i = 0; i < records.size(); ++i) {
          const DirectoryRecord& record = records[i];
          cookie = record.dirent.off;
          if (isDotOrDotDot(record.name)) continue;
          std::uint64_t ino = record.dirent.ino;
          fskit::FSItemType type = itemTypeFromFUSE(record.dirent.type);
          if (!needsFetch(record)) {
            if (!packer->packEntry(record.name, type, ino, record.dirent.off, nullptr)) co_return;
            continue;
          }
          if (i >= fetchedUpTo) {
            std::vector<std::size_t> wanted;
            std::size_t j = i;
            for (; j < records.size() && wanted.size() < batch; ++j)
              if (needsFetch(records[j])) wanted.push_back(j);
            fetchedUpTo = j;
            auto fetching = concurrency::withThrowingDiscardingTaskGroup(
                [&](concurrency::DiscardingTaskGroup& group) -> concurrency::Task<void> {
                  for (std::size_t index : wanted) {
                    const DirectoryRecord* one = &records[index];
                    FetchedEntry* into = &fetched[index];
                    group.addTask([channel, parent, one, wantsAttributes, into] {
                      return fetchInto(channel, parent, one, wantsAttributes, into);
                    });
                  }
                  co_return;
                });
            co_await std::move(fetching);
            bool allKept = std::all_of(wanted.begin(), wanted.end(), [&](std::size_t index) {
              return fetched[index].kept || fetched[index].outcome != FetchedEntry::Outcome::found;
            });
            batch = allKept ? std::min(batch * 4, kMostFetches) : 1;
          }
          const FetchedEntry& entry = fetched[i];
          if (entry.outcome == FetchedEntry::Outcome::gone) continue;
          if (entry.outcome == FetchedEntry::Outcome::failed) {
            fskit::FSItemID listed = isKnownInode(ino) ? ino : fskit::FSItemIDInvalid;
            if (!packer->packEntry(record.name, type, listed, record.dirent.off, nullptr)) co_return;
            continue;
          }
          // An entry the packer has no room for stays kept: the next call starts with it.
          const auto& found = entry.attributes;
          if (!packer->packEntry(record.name, found->type(), found->fileID(), record.dirent.off, found)) co_return;
        }
        // A reply that moves the listing nowhere would be asked for again and again.
        if (!anyRecord || cookie == before) throw fskit::fs_errorForPOSIXError(EIO);
      }
    });
    co_await std::move(locked);
    co_return fskit::FSDirectoryVerifierInitial;
  });
}

// ---- Reclaim and symbolic links --------------------------------------------

void Volume::reclaimItem(fskit::FSItemRef item, fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item)]() -> concurrency::Task<void> {
    ItemRef target = asItem(item, EIO);
    ChannelRef channel = self->requireChannel();
    auto locked = Item::withLocks({Constraint::exclusive(target)}, [&]() -> concurrency::Task<void> {
      std::vector<fuse_entry_out> listed = target->listedEntries().expire(true);
      if (!listed.empty()) {
        auto forgetting = forgetEntries(channel, std::move(listed));
        co_await std::move(forgetting);
      }
      // A handle no open uses any more (a creation's that no open took) goes first.
      if (auto unused = target->sharedFH(); unused && unused->count.load() <= 0 && !target->appendFH() &&
                                             target->attributes()->type() != fskit::FSItemType::directory) {
        auto releasing =
            roundTrip(channel, Requests::release(target->nodeID(), false, unused->fileDescriptor, unused->flags));
        co_await std::move(releasing);
        target->setFH(nullptr);
      }
      if (target->fh()) {
        log().error("Reclaim item {} with open file handle", target->debugDescription());
        throw fskit::fs_errorForPOSIXError(EBUSY);
      }
      Item::Store::Reclaimed reclaimed;
      try {
        reclaimed = self->itemStore().reclaim(*target);
      } catch (const Item::Store::Error&) {
        log().error("Item {} not found in store", target->debugDescription());
        throw fskit::fs_errorForPOSIXError(ENOENT);
      }
      if (reclaimed.removed) target->setState(Item::State::reclaimed);
      // Lookups a reply is still carrying to FSKit stay with the item.
      if (reclaimed.lookups == 0) co_return;
      std::exception_ptr failure;
      try {
        std::uint64_t node = target->nodeID();
        auto forgetting = channel->send(Requests::forget(node, static_cast<std::uint64_t>(reclaimed.lookups)));
        co_await std::move(forgetting);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // The server still counts them: keep them for the next reclaim of the node.
        self->itemStore().restore(target, reclaimed.lookups);
        log().error("Failed to forget {} lookups of item {}: {}", reclaimed.lookups, target->debugDescription(),
                    toFSKitError(failure).description());
        std::rethrow_exception(failure);
      }
    });
    co_await std::move(locked);
  });
}

void Volume::readSymbolicLink(fskit::FSItemRef item, fskit::Reply<fskit::FSFileNameRef> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item)]() -> concurrency::Task<fskit::FSFileNameRef> {
    ItemRef target = asLiveItem(item, EIO);
    ChannelRef channel = self->requireChannel();
    auto locked = Item::withLocks({Constraint::exclusive(target)}, [&]() -> concurrency::Task<fskit::FSFileNameRef> {
      auto reading = roundTrip(channel, Requests::readlink(target->nodeID()));
      ZVChannel::Reply answer = co_await std::move(reading);
      co_return answer.consume([](std::span<const std::byte> bytes) {
        return fskit::FSFileName::withData(fskit::Data(bytes));
      });
    });
    co_return co_await std::move(locked);
  });
}

// ---- Creating items ----------------------------------------------------------

namespace {

// A creation that failed leaves nothing: neither the name on the server nor the item.
concurrency::Task<void> undoCreation(ChannelRef channel, LentItems& lent, std::uint64_t directory,
                                     fskit::FSFileNameRef name, ItemRef item, bool isDirectory) {
  try {
    auto removing =
        roundTrip(channel, isDirectory ? Requests::rmdir(directory, name) : Requests::unlink(directory, name));
    co_await std::move(removing);
  } catch (...) {
    log().error("Could not remove {} after its creation failed", Item::logName(name));
  }
  if (!lent.withdraw(item)) co_return;
  try {
    auto forgetting = channel->send(Requests::forget(item->nodeID(), 1));
    co_await std::move(forgetting);
  } catch (...) {
    log().error("Failed to forget item {} after its creation failed", item->debugDescription());
  }
}

// Sends SETATTR for a new item under its exclusive lock and takes the
// attributes of the reply, which also answer the attribute request that
// follows the creation while the file system says they hold.
concurrency::Task<void> changeAttributes(ChannelRef channel, ItemRef item, fuse_setattr_in in) {
  auto locked = Item::withLocks({Constraint::exclusive(item)}, [&]() -> concurrency::Task<void> {
    auto exchanging = roundTrip(channel, Requests::setattr(item->nodeID(), in));
    ZVChannel::Reply answer = co_await std::move(exchanging);
    fuse_attr_out out = answer.consume<fuse_attr_out>();
    apply(*item->attributes(), out.attr);
    item->keepEntryAttributes(validUntil(out.attr_valid, out.attr_valid_nsec));
  });
  co_await std::move(locked);
}

// Whether a new item already is what the attribute change after its creation
// asks for: only its permissions, owner and group, each equal to what the file
// system made. The module's requests carry no caller, so the file system makes
// items as its own user; when that is the caller too, the change would change nothing.
bool madeAsAsked(const fuse_setattr_in& in, const fuse_attr& made) {
  const std::uint32_t asked = in.valid & ~std::uint32_t{FATTR_FH};
  if (asked & ~std::uint32_t{FATTR_MODE | FATTR_UID | FATTR_GID}) return false;
  if ((asked & FATTR_MODE) && (in.mode & 07777) != (made.mode & 07777)) return false;
  if ((asked & FATTR_UID) && in.uid != made.uid) return false;
  if ((asked & FATTR_GID) && in.gid != made.gid) return false;
  return true;
}

} // namespace

void Volume::createItem(fskit::FSFileNameRef name, fskit::FSItemType type, fskit::FSItemRef directory,
                        std::shared_ptr<fskit::FSItemSetAttributesRequest> newAttributes,
                        fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) {
  bridgeLending(
      shared_from_this(), std::move(reply),
      [self = shared_from_this(), name = std::move(name), type, directory = std::move(directory),
       newAttributes = std::move(newAttributes)](
          LentItems& lent) -> concurrency::Task<std::tuple<fskit::FSItemRef, fskit::FSFileNameRef>> {
        ItemRef parent = asLiveItem(directory, EIO);
        ChannelRef channel = self->requireChannel();
        auto locked = Item::withLocks({Constraint::exclusive(parent)}, [&]() -> concurrency::Task<fskit::FSItemRef> {
          auto dropping = dropListedEntry(channel, parent, name);
          co_await std::move(dropping);
          std::uint32_t mode = 0755;
          if (newAttributes && newAttributes->isValid(fskit::FSItemAttribute::mode)) mode = newAttributes->mode();
          std::uint64_t node = parent->nodeID();
          // A file system without create makes its files with mknod.
          bool isFile = type == fskit::FSItemType::file && !self->createMissing_.load(std::memory_order_relaxed);
          auto making = [&](bool asFile) {
            if (type == fskit::FSItemType::directory) return Requests::mkdir(node, name, mode);
            if (asFile) return Requests::create(node, name, O_RDWR | O_CREAT | O_EXCL, mode);
            // Anything else keeps its kind: the type bits go with the permissions.
            std::uint32_t device = 0;
            if (newAttributes && newAttributes->isValid(fskit::FSItemAttribute::deviceNumber) &&
                (type == fskit::FSItemType::characterDevice || type == fskit::FSItemType::blockDevice))
              device = static_cast<std::uint32_t>(newAttributes->deviceNumber());
            return Requests::mknod(node, name, (mode & ~std::uint32_t{S_IFMT}) | typeBits(type), device);
          };
          std::optional<ZVChannel::Reply> reply;
          std::exception_ptr refused;
          bool createMissing = false;
          try {
            auto creating = roundTrip(channel, making(isFile));
            ZVChannel::Reply created = co_await std::move(creating);
            reply.emplace(std::move(created));
          } catch (const std::system_error& error) {
            createMissing = isFile && error.code().value() == ENOSYS;
            if (!createMissing) refused = std::current_exception();
          } catch (...) {
            refused = std::current_exception();
          }
          if (refused) std::rethrow_exception(refused);
          if (createMissing) {
            self->createMissing_.store(true, std::memory_order_relaxed);
            isFile = false;
            auto fallback = roundTrip(channel, making(false));
            ZVChannel::Reply made = co_await std::move(fallback);
            reply.emplace(std::move(made));
          }
          ZVChannel::Reply& answer = *reply;
          fuse_entry_out entry = answer.consumePart<fuse_entry_out>([](const fuse_entry_out& out) { return out; });
          std::optional<fuse_open_out> opened;
          if (isFile && answer.unconsumedCount() >= static_cast<std::ptrdiff_t>(sizeof(fuse_open_out)))
            opened = answer.consume<fuse_open_out>();
          if (entry.nodeid == 0 || itemIdentifier(entry.nodeid) == fskit::FSItemIDInvalid) {
            if (opened) {
              // The handle the server opened for an entry this call cannot use.
              try {
                auto releasing = roundTrip(channel, Requests::release(entry.nodeid, false, opened->fh, O_RDWR | O_CREAT));
                co_await std::move(releasing);
              } catch (...) {
              }
            }
          }
          auto entering = enter(channel, lent, entry, name, true);
          Entered entered = co_await std::move(entering);
          if (isFile && !opened) throw ZVChannel::ConsumableError();
          // FSKit receives the file closed, but the creation's handle stays with it,
          // unused, for the open that follows: the creator may write a file whose mode
          // forbids it, which an open by node would refuse.
          std::shared_ptr<Item::FileHandle> handle;
          if (opened)
            handle = std::make_shared<Item::FileHandle>(fskit::FSVolumeOpenMode::read | fskit::FSVolumeOpenMode::write,
                                                        opened->fh, O_RDWR | O_CREAT, opened->open_flags);
          std::exception_ptr failure;
          if (entered.isNew) {
            try {
              fuse_setattr_in in{};
              if (handle) {
                in.fh = handle->fileDescriptor;
                in.valid |= FATTR_FH;
              }
              if (newAttributes) toFUSE(*newAttributes, in);
              if (madeAsAsked(in, entry.attr)) {
                entered.item->keepEntryAttributes(entryAttributesValidUntil(entry));
              } else {
                // A file system applies the mode before the owner, and an owner change
                // clears a file's set-user-ID and set-group-ID bits: asked for, they are
                // set again once the owner is.
                const bool modeAgain = type != fskit::FSItemType::directory && (in.valid & FATTR_MODE) != 0 &&
                                       (in.mode & (S_ISUID | S_ISGID)) != 0 &&
                                       (in.valid & (FATTR_UID | FATTR_GID)) != 0;
                auto setting = changeAttributes(channel, entered.item, in);
                co_await std::move(setting);
                if (modeAgain) {
                  fuse_setattr_in mode{};
                  mode.valid = FATTR_MODE | (in.valid & FATTR_FH);
                  mode.fh = in.fh;
                  mode.mode = in.mode;
                  auto settingMode = changeAttributes(channel, entered.item, mode);
                  co_await std::move(settingMode);
                }
              }
            } catch (const std::system_error& error) {
              // A file system that sets no attributes at all keeps what its creation made:
              // the item exists as the entry describes it.
              if (error.code().value() != ENOSYS) failure = std::current_exception();
            } catch (...) {
              failure = std::current_exception();
            }
          }
          // Kept only by an item this call made, which has no handle yet.
          bool kept = handle && !failure && entered.isNew && !entered.item->sharedFH();
          if (kept) {
            handle->count = 0;
            entered.item->setFH(handle);
          } else if (handle) {
            std::exception_ptr releaseFailure;
            try {
              auto releasing =
                  roundTrip(channel, Requests::release(entered.item->nodeID(), false, handle->fileDescriptor, handle->flags));
              co_await std::move(releasing);
            } catch (...) {
              releaseFailure = std::current_exception();
            }
            if (!failure) failure = releaseFailure;
          }
          if (failure && entered.isNew) {
            auto undoing = undoCreation(channel, lent, node, name, entered.item, type == fskit::FSItemType::directory);
            co_await std::move(undoing);
          }
          if (failure) std::rethrow_exception(failure);
          co_return entered.item;
        });
        fskit::FSItemRef item = co_await std::move(locked);
        co_return std::tuple<fskit::FSItemRef, fskit::FSFileNameRef>{item, name};
      });
}

void Volume::createSymbolicLink(fskit::FSFileNameRef name, fskit::FSItemRef directory,
                                std::shared_ptr<fskit::FSItemSetAttributesRequest> newAttributes,
                                fskit::FSFileNameRef linkContents,
                                fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) {
  bridgeLending(shared_from_this(), std::move(reply),
                [self = shared_from_this(), name = std::move(name), directory = std::move(directory),
                 newAttributes = std::move(newAttributes), linkContents = std::move(linkContents)](
                    LentItems& lent) -> concurrency::Task<std::tuple<fskit::FSItemRef, fskit::FSFileNameRef>> {
                  ItemRef parent = asLiveItem(directory, EIO);
                  ChannelRef channel = self->requireChannel();
                  auto locked = Item::withLocks(
                      {Constraint::exclusive(parent)}, [&]() -> concurrency::Task<fskit::FSItemRef> {
                        auto dropping = dropListedEntry(channel, parent, name);
                        co_await std::move(dropping);
                        auto linking = roundTrip(channel, Requests::symlink(parent->nodeID(), name, linkContents));
                        ZVChannel::Reply answer = co_await std::move(linking);
                        fuse_entry_out entry = answer.consume<fuse_entry_out>();
                        auto entering = enter(channel, lent, entry, name, true);
                        Entered entered = co_await std::move(entering);
                        // The link belongs to whoever made it, which the file system was not told
                        // (the module's requests carry no caller). Only the owner is asked for:
                        // a link has no mode of its own, and some file systems would change its
                        // target's.
                        fuse_setattr_in owner{};
                        if (entered.isNew && newAttributes) {
                          auto wanted = newAttributes->snapshot();
                          if (wanted.isValid(fskit::FSItemAttribute::uid) && wanted.uid != entry.attr.uid) {
                            owner.valid |= FATTR_UID;
                            owner.uid = wanted.uid;
                          }
                          if (wanted.isValid(fskit::FSItemAttribute::gid) && wanted.gid != entry.attr.gid) {
                            owner.valid |= FATTR_GID;
                            owner.gid = wanted.gid;
                          }
                        }
                        if (owner.valid == 0) {
                          // The attribute request that follows a lookup is answered
                          // from the entry, as long as the file system said it holds.
                          if (entered.isNew) entered.item->keepEntryAttributes(entryAttributesValidUntil(entry));
                          co_return entered.item;
                        }
                        std::exception_ptr failure;
                        try {
                          auto setting = changeAttributes(channel, entered.item, owner);
                          co_await std::move(setting);
                        } catch (...) {
                          failure = std::current_exception();
                        }
                        if (failure) {
                          auto undoing = undoCreation(channel, lent, parent->nodeID(), name, entered.item, false);
                          co_await std::move(undoing);
                          std::rethrow_exception(failure);
                        }
                        co_return entered.item;
                      });
                  fskit::FSItemRef item = co_await std::move(locked);
                  co_return std::tuple<fskit::FSItemRef, fskit::FSFileNameRef>{item, name};
                });
}

void Volume::createLink(fskit::FSItemRef item, fskit::FSFileNameRef name, fskit::FSItemRef directory,
                        fskit::Reply<fskit::FSFileNameRef> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item), name = std::move(name),
                            directory = std::move(directory)]() -> concurrency::Task<fskit::FSFileNameRef> {
    ItemRef target = asLiveItem(item, EIO);
    ItemRef parent = asLiveItem(directory, EIO);
    ChannelRef channel = self->requireChannel();
    auto locked = Item::withLocks({Constraint::exclusive(target), Constraint::exclusive(parent)},
                                  [&]() -> concurrency::Task<void> {
                                    auto dropping = dropListedEntry(channel, parent, name);
                                    co_await std::move(dropping);
                                    auto linking =
                                        roundTrip(channel, Requests::link(parent->nodeID(), target->nodeID(), name));
                                    ZVChannel::Reply answer = co_await std::move(linking);
                                    fuse_entry_out entry = answer.consume<fuse_entry_out>();
                                    // The server counted a lookup of the linked node: the store
                                    // carries it to the item's reclaim, or it is forgotten at once.
                                    if (entry.nodeid == 0) co_return;
                                    if (itemIdentifier(entry.nodeid) == target->identifier() &&
                                        self->itemStore().countLookup(*target))
                                      co_return;
                                    auto forgetting = channel->send(Requests::forget(entry.nodeid, 1));
                                    co_await std::move(forgetting);
                                  });
    co_await std::move(locked);
    co_return name;
  });
}

// ---- Remove ------------------------------------------------------------------

void Volume::removeItem(fskit::FSItemRef item, fskit::FSFileNameRef name, fskit::FSItemRef directory,
                        fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item), name = std::move(name),
                            directory = std::move(directory)]() -> concurrency::Task<void> {
    ItemRef target = asLiveItem(item, ENOENT);
    ItemRef parent = asLiveItem(directory, ENOENT);
    ChannelRef channel = self->requireChannel();
    auto locked = Item::withLocks({Constraint::exclusive(parent), Constraint::exclusive(target)},
                                  [&]() -> concurrency::Task<void> {
                                    auto dropping = dropListedEntry(channel, parent, name);
                                    co_await std::move(dropping);
                                    // The cached type decides; the server is not asked.
                                    bool isDirectory = target->attributes()->type() == fskit::FSItemType::directory;
                                    std::uint64_t node = parent->nodeID();
                                    auto removing = roundTrip(channel, isDirectory ? Requests::rmdir(node, name)
                                                                                  : Requests::unlink(node, name));
                                    co_await std::move(removing);
                                  });
    co_await std::move(locked);
  });
}

} // namespace ZVFSModule
