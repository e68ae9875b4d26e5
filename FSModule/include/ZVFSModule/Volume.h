#pragma once

#include "ZVFSModule/Item.h"
#include "ZVFSModule/ItemStore.h"
#include "ZVFSModule/VolumeError.h"
#include "ZVFSModule/VolumeSettings.h"

#include "Common/XPCProtocol/MountVolume.h"

#include "ZVChannel/Channel.h"
#include "ZVChannel/Reply.h"
#include "ZVChannel/Request.h"

#include "ZVFoundation/AsyncReadWriteLock.h"
#include "ZVFoundation/Protected.h"

#include "ZVXPC/UUID.h"

#include "fskit/FSBlockDeviceResource.h"
#include "fskit/FSGenericURLResource.h"
#include "fskit/FSResource.h"
#include "fskit/FSStatFSResult.h"
#include "fskit/FSVolume.h"
#include "fskit/FSVolumeAccessCheckOperations.h"
#include "fskit/FSVolumeItemSyncOperations.h"
#include "fskit/FSVolumeOpenCloseOperations.h"
#include "fskit/FSVolumeOperations.h"
#include "fskit/FSVolumeReadWriteOperations.h"
#include "fskit/FSVolumeRenameOperations.h"
#include "fskit/FSVolumeSupportedCapabilities.h"
#include "fskit/FSVolumeXattrOperations.h"

#include "concurrency/Task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace ZVFSModule {

// The module's FSKit volume: one mounted file system whose every operation
// becomes FUSE requests over one channel to the user-space file-system process.
// Made only by create(), which returns it fully set up: advertised, connected
// through "volume/mount", INIT accepted and the first statistics read.
//
// Every FSKit entry point returns at once and completes its reply from a task
// of its own (bridge(), FSKitBridge.h). Operations reach the peer through
// requireChannel() and process().
class Volume final : public fskit::FSVolume,
                     public fskit::FSVolumeOperations,
                     public fskit::FSVolumeAccessCheckOperations,
                     public fskit::FSVolumeOpenCloseOperations,
                     public fskit::FSVolumeReadWriteOperations,
                     public fskit::FSVolumeRenameOperations,
                     public fskit::FSVolumeXattrOperations,
                     public fskit::FSVolumeItemSyncOperations,
                     public std::enable_shared_from_this<Volume> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using VError = VolumeError;
  using MountOptions = ZVXPC::XPCProtocol::MountVolume::MountOptions;

  // The name of a volume whose mount options carry none; also the probe's.
  static constexpr const char* kDefaultVolumeName = "Zelvoxa Volume";
  // Chunk size of READ and WRITE.
  static constexpr std::int64_t kIOSize = 1048576;

  // Set-up from a generic URL resource: the identifier is the URL's host (a
  // UUID text in either case; anything else fails with POSIX EINVAL).
  static concurrency::Task<std::shared_ptr<Volume>> create(std::shared_ptr<fskit::FSGenericURLResource> resource,
                                                           VolumeSettings settings = {});
  // Set-up from a block device: the identifier is its first 16 bytes.
  static concurrency::Task<std::shared_ptr<Volume>> create(std::shared_ptr<fskit::FSBlockDeviceResource> resource,
                                                           VolumeSettings settings = {});

  // The identifier a generic URL resource names; POSIX EINVAL without one.
  static ZVXPC::UUID identifier(const fskit::FSGenericURLResource& resource);
  // The identifier a block device carries in its first 16 bytes. Reads one
  // physical block (at least 16 bytes, at most kMaximumIdentifierReadSize);
  // a read error passes through, an early end of the device is POSIX EIO.
  static ZVXPC::UUID identifier(fskit::FSBlockDeviceResource& resource);
  static constexpr std::uint64_t kMaximumIdentifierReadSize = 65536;

  Volume(Passkey, const ZVXPC::UUID& identifier, fskit::FSFileNameRef name, fskit::FSResourceRef resource,
         VolumeSettings settings);
  ~Volume() override;

  const ZVXPC::UUID& identifier() const noexcept { return identifier_; }
  const fskit::FSResourceRef& resource() const noexcept { return resource_; }
  Item::Store& itemStore() noexcept { return itemStore_; }
  ZVFoundation::AsyncReadWriteLock& lock() noexcept { return lock_; }
  const VolumeSettings& settings() const noexcept { return settings_; }
  std::int64_t ioSize() const noexcept { return kIOSize; }
  // The largest WRITE the file system takes: its INIT reply's max_write, at most ioSize.
  std::int64_t writeSize() const noexcept { return writeSize_; }

  // The channel to the file-system process: none before set-up stored it and
  // after deactivation closed it. Reading and clearing are atomic.
  std::shared_ptr<ZVChannel::Channel> channel() const;
  // The channel, or fskit's POSIX ENXIO when there is none.
  std::shared_ptr<ZVChannel::Channel> requireChannel() const;
  // Sends a request on `channel` and waits for its reply without a time limit:
  // until the reply comes or the channel closes. A FUSE error reply fails as a
  // POSIX error (std::system_error) with its number.
  static concurrency::Task<ZVChannel::Reply> process(std::shared_ptr<ZVChannel::Channel> channel,
                                                     ZVChannel::Request request);

  // What the INIT reply granted; fixed once FSKit holds the volume.
  bool isExtendedAccessInhibited() const noexcept { return extendedAccessInhibited_; }
  bool isVolumeRenameInhibited() const override { return volumeRenameInhibited_; }
  fskit::FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override { return capabilities_; }

  // Path configuration, readable and settable by FSKit.
  std::int64_t maximumLinkCount() const override { return maximumLinkCount_.load(); }
  std::int64_t maximumNameLength() const override { return maximumNameLength_.load(); }
  bool restrictsOwnershipChanges() const override { return restrictsOwnershipChanges_.load(); }
  bool truncatesLongNames() const override { return truncatesLongNames_.load(); }
  std::int64_t maximumXattrSizeInBits() const override { return maximumXattrSizeInBits_.load(); }
  std::int64_t maximumFileSizeInBits() const override { return maximumFileSizeInBits_.load(); }
  void setMaximumLinkCount(std::int64_t value) { maximumLinkCount_.store(value); }
  void setMaximumNameLength(std::int64_t value) { maximumNameLength_.store(value); }
  void setRestrictsOwnershipChanges(bool value) { restrictsOwnershipChanges_.store(value); }
  void setTruncatesLongNames(bool value) { truncatesLongNames_.store(value); }
  void setMaximumXattrSizeInBits(std::int64_t value) { maximumXattrSizeInBits_.store(value); }
  void setMaximumFileSizeInBits(std::int64_t value) { maximumFileSizeInBits_.store(value); }

  // Statistics: answers the cached value at once and refreshes it in the background.
  std::shared_ptr<fskit::FSStatFSResult> volumeStatistics() override;
  std::shared_ptr<fskit::FSStatFSResult> cachedVolumeStatistics() const;
  // STATFS; replaces the cached statistics. No channel: POSIX ENXIO.
  concurrency::Task<void> updateVolumeStatistics();

  // Life cycle (FSKit entry points and the operations they run).
  void activate(fskit::FSTaskOptions options, fskit::Reply<fskit::FSItemRef> reply) override;
  void deactivate(fskit::FSDeactivateOptions options, fskit::Reply<> reply) override;
  void mount(fskit::FSTaskOptions options, fskit::Reply<> reply) override;
  void unmount(fskit::Reply<> reply) override;
  void synchronize(fskit::FSSyncFlags flags, fskit::Reply<> reply) override;
  concurrency::Task<ItemRef> activate();
  concurrency::Task<void> deactivate();
  // Calls `handler` once when the file-system process ends its connection
  // (not when deactivation closes it); at once if it already has.
  void whenPeerGone(std::function<void()> handler);
  concurrency::Task<void> synchronize();
  // One item's FSYNC or FSYNCDIR with its open handle; nothing when it has
  // none. A file system without the request answers ENOSYS, passed on as such.
  void synchronizeItem(fskit::FSItemRef item, bool dataOnly, fskit::Reply<> reply) override;
  concurrency::Task<void> synchronize(ItemRef item, bool dataOnly);
  // FLUSH with the handle the closing open used; nothing for an item without one.
  void flushItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::Reply<> reply) override;

  // Volume name.
  void setVolumeName(fskit::FSFileNameRef name, fskit::Reply<fskit::FSFileNameRef> reply) override;
  concurrency::Task<fskit::FSFileNameRef> setVolumeName(fskit::FSFileNameRef name);

  // Item operations (FSVolumeOperations).
  void getAttributes(std::shared_ptr<fskit::FSItemGetAttributesRequest> desired, fskit::FSItemRef item,
                     fskit::Reply<std::shared_ptr<fskit::FSItemAttributes>> reply) override;
  void setAttributes(std::shared_ptr<fskit::FSItemSetAttributesRequest> newAttributes, fskit::FSItemRef item,
                     fskit::Reply<std::shared_ptr<fskit::FSItemAttributes>> reply) override;
  void lookupItem(fskit::FSFileNameRef name, fskit::FSItemRef directory,
                  fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) override;
  void reclaimItem(fskit::FSItemRef item, fskit::Reply<> reply) override;
  void readSymbolicLink(fskit::FSItemRef item, fskit::Reply<fskit::FSFileNameRef> reply) override;
  void createItem(fskit::FSFileNameRef name, fskit::FSItemType type, fskit::FSItemRef directory,
                  std::shared_ptr<fskit::FSItemSetAttributesRequest> newAttributes,
                  fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) override;
  void createSymbolicLink(fskit::FSFileNameRef name, fskit::FSItemRef directory,
                          std::shared_ptr<fskit::FSItemSetAttributesRequest> newAttributes,
                          fskit::FSFileNameRef linkContents,
                          fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) override;
  void createLink(fskit::FSItemRef item, fskit::FSFileNameRef name, fskit::FSItemRef directory,
                  fskit::Reply<fskit::FSFileNameRef> reply) override;
  void removeItem(fskit::FSItemRef item, fskit::FSFileNameRef name, fskit::FSItemRef directory,
                  fskit::Reply<> reply) override;
  void renameItem(fskit::FSItemRef item, fskit::FSItemRef sourceDirectory, fskit::FSFileNameRef sourceName,
                  fskit::FSFileNameRef destinationName, fskit::FSItemRef destinationDirectory,
                  fskit::FSItemRef overItem, fskit::Reply<fskit::FSFileNameRef> reply) override;
  void enumerateDirectory(fskit::FSItemRef directory, fskit::FSDirectoryCookie startingAt,
                          fskit::FSDirectoryVerifier verifier,
                          std::shared_ptr<fskit::FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<fskit::FSDirectoryEntryPacker> packer,
                          fskit::Reply<fskit::FSDirectoryVerifier> reply) override;

  // FSVolumeOpenCloseOperations.
  void openItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::Reply<> reply) override;
  void closeItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::Reply<> reply) override;

  // FSVolumeReadWriteOperations.
  void read(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
            std::shared_ptr<fskit::FSMutableFileDataBuffer> buffer, fskit::Reply<std::int64_t> reply) override;
  void write(fskit::Data contents, fskit::FSItemRef item, std::int64_t offset,
             fskit::Reply<std::int64_t> reply) override;
  // A write through the handle of the opens for appending (O_APPEND).
  void appendContents(fskit::Data contents, fskit::FSItemRef item, std::int64_t offset,
                      fskit::Reply<std::int64_t> reply) override;

  // FSVolumeXattrOperations.
  void xattrs(fskit::FSItemRef item, fskit::Reply<std::vector<fskit::FSFileNameRef>> reply) override;
  void xattr(fskit::FSFileNameRef name, fskit::FSItemRef item, fskit::Reply<fskit::Data> reply) override;
  void setXattr(fskit::FSFileNameRef name, std::optional<fskit::Data> value, fskit::FSItemRef item,
                fskit::FSSetXattrPolicy policy, fskit::Reply<> reply) override;

  // FSVolumeAccessCheckOperations.
  void checkAccess(fskit::FSItemRef item, fskit::FSAccessMask access, fskit::Reply<bool> reply) override;

private:
  void writeContents(fskit::Data contents, fskit::FSItemRef item, std::int64_t offset, bool appending,
                     fskit::Reply<std::int64_t> reply);
  static concurrency::Task<std::shared_ptr<Volume>> setUp(fskit::FSResourceRef resource, ZVXPC::UUID identifier,
                                                          VolumeSettings settings);
  static concurrency::Task<std::pair<MountOptions, std::shared_ptr<ZVChannel::Channel>>>
  connect(ZVXPC::UUID volume, VolumeSettings settings);
  static concurrency::Task<void> advertise(ZVXPC::UUID volume, xpc::Object endpoint, VolumeSettings settings);
  // process() bounded by `limit` (zero: unbounded): past it the channel is
  // closed and the request fails with POSIX ETIMEDOUT.
  static concurrency::Task<ZVChannel::Reply> processBounded(std::shared_ptr<ZVChannel::Channel> channel,
                                                            ZVChannel::Request request, std::chrono::nanoseconds limit);
  concurrency::Task<void> initialize(std::shared_ptr<ZVChannel::Channel> channel);
  concurrency::Task<void> updateVolumeStatistics(std::chrono::nanoseconds limit);
  void setChannel(std::shared_ptr<ZVChannel::Channel> channel);
  void clearChannel();
  void startDeviceRelease(std::string bsdName) const;
  // Asks the daemon to detach the device and delete its image; a failure is only logged.
  static concurrency::Task<void> releaseDevice(std::string bsdName, VolumeSettings settings);

  static std::shared_ptr<fskit::FSStatFSResult> placeholderStatistics();

  // Fields in the order the volume's description gives them.
  ZVFoundation::AsyncReadWriteLock lock_; // taken by no operation
  std::atomic<std::int64_t> maximumLinkCount_{256};
  std::atomic<std::int64_t> maximumNameLength_{255};
  std::atomic<bool> restrictsOwnershipChanges_{false};
  std::atomic<bool> truncatesLongNames_{false};
  std::atomic<std::int64_t> maximumXattrSizeInBits_{25};
  std::atomic<std::int64_t> maximumFileSizeInBits_{65};
  // The file system answered CREATE with ENOSYS: files are made with MKNOD from then on.
  std::atomic<bool> createMissing_{false};
  // The file system refused a rename's flags and took it without: renames to a free name
  // go without flags from then on.
  std::atomic<bool> renameFlagsMissing_{false};
  bool volumeRenameInhibited_ = true;   // written only during set-up
  bool extendedAccessInhibited_ = true; // written only during set-up
  std::int64_t writeSize_ = kIOSize;     // written only during set-up
  fskit::FSResourceRef resource_;
  Item::Store itemStore_;
  fskit::FSVolumeSupportedCapabilities capabilities_; // case format written only during set-up

  // The two fields other tasks and FSKit's threads read while they may change.
  struct Shared {
    std::shared_ptr<fskit::FSStatFSResult> cachedVolumeStatistics;
    std::shared_ptr<ZVChannel::Channel> channel;
  };
  mutable ZVFoundation::Protected<Shared> shared_;

  ZVXPC::UUID identifier_;
  VolumeSettings settings_;
};

using VolumeRef = std::shared_ptr<Volume>;

} // namespace ZVFSModule
