// A volume held in memory, answering every operation at once on the calling
// thread: what the kernel host serves when the requests are fuzzed, so that
// no peer-chosen name ever reaches the machine's own files.
#pragma once

#include "fskit/FSVolume.h"
#include "fskit/FSVolumeOpenCloseOperations.h"
#include "fskit/FSVolumeOperations.h"
#include "fskit/FSVolumeReadWriteOperations.h"
#include "fskit/FSVolumeXattrOperations.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fuzz {

// Gives the kernel host a complete volume whose items live in ordinary memory, so a request can be
// followed through to its answer without a disk. The host side starts with activate(), takes the
// root item out of its reply and hands items back as arguments of later calls. Results and errors
// travel through the `reply` callback, not a return value, and the driver that feeds the requests
// counts on it having run by the time a call returns. The root and the id counter are state the
// operations share, with one mutex and locked() to guard it.
class MemoryItem;

// Renaming onto an item exchanges the two names, as the host expects.
class MemoryVolume final : public fskit::FSVolume,
                           public fskit::FSVolumeOperations,
                           public fskit::FSVolumeOpenCloseOperations,
                           public fskit::FSVolumeReadWriteOperations,
                           public fskit::FSVolumeXattrOperations {
public:
  MemoryVolume();

  // Files stay small so that one input's memory does too.
  static constexpr std::uint64_t maximumFileSize = 1 << 20;

  // This and the one-line answers below are constants, so they need neither the lock nor an
  // activated volume.
  std::int64_t maximumLinkCount() const override { return 1000; }
  std::int64_t maximumNameLength() const override { return 255; }
  bool restrictsOwnershipChanges() const override { return false; }
  bool truncatesLongNames() const override { return false; }
  // A count of bits, not of bytes: 17 bits hold sizes up to 131071.
  std::int64_t maximumXattrSizeInBits() const override { return 17; }
  // Has to agree with maximumFileSize: 1 << 20 is 1048576, which takes 21 bits, as 20 bits end at
  // 1048575. Change one and the other must follow.
  std::int64_t maximumFileSizeInBits() const override { return 21; }
  fskit::FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override;
  std::shared_ptr<fskit::FSStatFSResult> volumeStatistics() override;

  // The reply gets the root item and an optional error. The driver enters the root straight after
  // this call, so a reply put off until later would leave it with an empty one.
  void activate(fskit::FSTaskOptions options, fskit::Reply<fskit::FSItemRef> reply) override;
  void deactivate(fskit::FSDeactivateOptions options, fskit::Reply<> reply) override;
  void mount(fskit::FSTaskOptions options, fskit::Reply<> reply) override;
  void unmount(fskit::Reply<> reply) override;
  void synchronize(fskit::FSSyncFlags flags, fskit::Reply<> reply) override;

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
  // The entries go to `packer`, not to the reply, which carries just a verifier and an error.
  void enumerateDirectory(fskit::FSItemRef directory, fskit::FSDirectoryCookie startingAt,
                          fskit::FSDirectoryVerifier verifier,
                          std::shared_ptr<fskit::FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<fskit::FSDirectoryEntryPacker> packer,
                          fskit::Reply<fskit::FSDirectoryVerifier> reply) override;

  void openItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::Reply<> reply) override;
  void closeItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::Reply<> reply) override;

  // The bytes go into `buffer`; the reply carries only their count.
  void read(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
            std::shared_ptr<fskit::FSMutableFileDataBuffer> buffer, fskit::Reply<std::int64_t> reply) override;
  void write(fskit::Data contents, fskit::FSItemRef item, std::int64_t offset,
             fskit::Reply<std::int64_t> reply) override;

  void xattrs(fskit::FSItemRef item, fskit::Reply<std::vector<fskit::FSFileNameRef>> reply) override;
  void xattr(fskit::FSFileNameRef name, fskit::FSItemRef item, fskit::Reply<fskit::Data> reply) override;
  // The optional tells a missing value from an empty one, which is a value of zero bytes.
  void setXattr(fskit::FSFileNameRef name, std::optional<fskit::Data> value, fskit::FSItemRef item,
                fskit::FSSetXattrPolicy policy, fskit::Reply<> reply) override;

private:
  std::shared_ptr<MemoryItem> make(fskit::FSItemType type, std::uint32_t mode);
  // Runs `step` under the lock and gives its error number (0 for none); the
  // reply comes after, as the host may call the volume again from it.
  template <class Step> int locked(Step&& step) {
    // The guard ends with this function, so the lock is free again before the caller sees the
    // number and replies. A step must not call locked() itself: the mutex is not recursive, and
    // locking it twice on one thread can hang.
    std::lock_guard guard(lock_);
    return step();
  }

  std::mutex lock_;
  // MemoryItem is only declared in this header; a shared_ptr member allows that, while code that
  // looks inside an item needs the full type.
  std::shared_ptr<MemoryItem> root_;
  std::uint64_t nextFileID_ = 2;
};

} // namespace fuzz
