/*
 * Declares a volume that answers file system operations from a directory of the machine, together
 * with the item type it hands out. Operations receive items as FSItemRef, and cast gives the
 * PassthroughItem behind one, which carries the descriptors for the backing file. The volume keeps
 * its items in one map keyed by device and inode, and find consults it for a name in a directory.
 * Two levels of locking exist: lock_ belongs to the volume, while each item has a lock of its own
 * for its data descriptor.
 */
#pragma once

#include "fskit/FSVolume.h"
#include "fskit/FSVolumeOpenCloseOperations.h"
#include "fskit/FSVolumeOperations.h"
#include "fskit/FSVolumeReadWriteOperations.h"
#include "fskit/FSVolumeXattrOperations.h"

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace fskit::testing {

// An item of the passthrough volume: a path descriptor of a file of the
// backing directory, and the descriptor its opens read and write through.
class PassthroughItem final : public FSItem {
public:
  // Takes ownership of the path descriptor. In the initializers the parameters hide the members of
  // the same name, so std::move(path) moves the argument. No data descriptor is set here: data is
  // null and dataModes 0 on a new item.
  PassthroughItem(support::UniqueFd path, dev_t device, ino_t inode, FSItemType type, std::string name)
      : path(std::move(path)), device(device), inode(inode), type(type), name(std::move(name)) {}

  std::string debugDescription() const override { return name; }
  std::string procPath() const;

  // Const, so it can be neither replaced nor moved from: the item keeps this one descriptor for
  // its whole life.
  const support::UniqueFd path;
  // Device and inode together have the type of the key in the volume's items_. An inode number is
  // unique only within its device, so neither is enough alone.
  const dev_t device;
  const ino_t inode;
  const FSItemType type;
  // The name it was first found under.
  const std::string name;

  // Reads and writes use the descriptor without the lock, so they run side by side.
  std::shared_ptr<support::UniqueFd> dataFd() {
    // The lock covers just the copy of the pointer. The copy is a second owner, so a descriptor
    // taken for a read stays alive even if data is reset or replaced meanwhile. The result is null
    // while no data descriptor is set.
    std::lock_guard guard(lock);
    return data;
  }

  std::mutex lock;
  // Shared ownership, because callers of dataFd may still use the descriptor after the item has
  // dropped it.
  std::shared_ptr<support::UniqueFd> data;
  FSVolumeOpenModes dataModes = 0;
};

// A volume that mirrors a directory of the machine, answering every operation
// at once on the calling thread. Renaming onto an item exchanges the two names.
class PassthroughVolume : public FSVolume,
                          public FSVolumeOperations,
                          public FSVolumeOpenCloseOperations,
                          public FSVolumeReadWriteOperations,
                          public FSVolumeXattrOperations {
public:
  explicit PassthroughVolume(std::string directory);

  // For tests: items the volume holds (looked up and not reclaimed), and its life cycle.
  std::size_t liveItems() const;
  // Reads an atomic, so a test may poll it from another thread without taking lock_.
  bool isActive() const { return active_.load(); }
  int deactivations() const { return deactivations_.load(); }

  std::int64_t maximumLinkCount() const override { return 65000; }
  std::int64_t maximumNameLength() const override { return 255; }
  bool restrictsOwnershipChanges() const override { return false; }
  bool truncatesLongNames() const override { return false; }
  // A width in bits, not a size: 17 bits count up to 131071. With 16 bits the limit would be
  // 65535, one short of the 65536 bytes Linux allows for a value.
  std::int64_t maximumXattrSizeInBits() const override { return 17; }
  // 63 bits match the signed 64-bit offsets of read and write, whose largest value is 2^63 - 1.
  std::int64_t maximumFileSizeInBits() const override { return 63; }
  FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override;
  std::shared_ptr<FSStatFSResult> volumeStatistics() override;

  void activate(FSTaskOptions options, Reply<FSItemRef> reply) override;
  void deactivate(FSDeactivateOptions options, Reply<> reply) override;
  void mount(FSTaskOptions options, Reply<> reply) override;
  void unmount(Reply<> reply) override;
  void synchronize(FSSyncFlags flags, Reply<> reply) override;

  void getAttributes(std::shared_ptr<FSItemGetAttributesRequest> desired, FSItemRef item,
                     Reply<std::shared_ptr<FSItemAttributes>> reply) override;
  void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> newAttributes, FSItemRef item,
                     Reply<std::shared_ptr<FSItemAttributes>> reply) override;
  void lookupItem(FSFileNameRef name, FSItemRef directory, Reply<FSItemRef, FSFileNameRef> reply) override;
  void reclaimItem(FSItemRef item, Reply<> reply) override;
  void readSymbolicLink(FSItemRef item, Reply<FSFileNameRef> reply) override;
  void createItem(FSFileNameRef name, FSItemType type, FSItemRef directory,
                  std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                  Reply<FSItemRef, FSFileNameRef> reply) override;
  void createSymbolicLink(FSFileNameRef name, FSItemRef directory,
                          std::shared_ptr<FSItemSetAttributesRequest> newAttributes, FSFileNameRef linkContents,
                          Reply<FSItemRef, FSFileNameRef> reply) override;
  void createLink(FSItemRef item, FSFileNameRef name, FSItemRef directory, Reply<FSFileNameRef> reply) override;
  void removeItem(FSItemRef item, FSFileNameRef name, FSItemRef directory, Reply<> reply) override;
  void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileNameRef sourceName, FSFileNameRef destinationName,
                  FSItemRef destinationDirectory, FSItemRef overItem, Reply<FSFileNameRef> reply) override;
  void enumerateDirectory(FSItemRef directory, FSDirectoryCookie startingAt, FSDirectoryVerifier verifier,
                          std::shared_ptr<FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<FSDirectoryEntryPacker> packer, Reply<FSDirectoryVerifier> reply) override;

  void openItem(FSItemRef item, FSVolumeOpenModes modes, Reply<> reply) override;
  void closeItem(FSItemRef item, FSVolumeOpenModes modes, Reply<> reply) override;

  // The bytes travel through buffer; the reply itself carries only a number.
  void read(FSItemRef item, std::int64_t offset, std::int64_t length, std::shared_ptr<FSMutableFileDataBuffer> buffer,
            Reply<std::int64_t> reply) override;
  void write(Data contents, FSItemRef item, std::int64_t offset, Reply<std::int64_t> reply) override;

  void xattrs(FSItemRef item, Reply<std::vector<FSFileNameRef>> reply) override;
  void xattr(FSFileNameRef name, FSItemRef item, Reply<Data> reply) override;
  // The optional keeps a missing value apart from an empty one: std::nullopt is not the same as a
  // Data of zero bytes.
  void setXattr(FSFileNameRef name, std::optional<Data> value, FSItemRef item, FSSetXattrPolicy policy,
                Reply<> reply) override;

protected:
  // Protected and static: the class is not final, so a derived test volume that overrides an
  // operation can reach the item too, without needing any state of the volume.
  static std::shared_ptr<PassthroughItem> cast(const FSItemRef& item);

private:
  // The item for `name` in `directory`: the one already held, or a new one.
  std::shared_ptr<PassthroughItem> find(const PassthroughItem& directory, const std::string& name);

  std::string directory_;
  // Mutable, so that const members such as liveItems are able to lock it.
  mutable std::mutex lock_;
  // Two hard links to one file have the same device and inode and so the same key, whatever their
  // names. The map is an owner: an item stays alive while its entry exists, even when no caller
  // holds a reference.
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<PassthroughItem>> items_;
  // A separate reference, which keeps the root item alive independently of its entry in items_.
  std::shared_ptr<PassthroughItem> root_;
  std::atomic<bool> active_{false};
  std::atomic<int> deactivations_{0};
};

} // namespace fskit::testing
