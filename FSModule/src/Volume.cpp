/*
 * Holds the state of a mounted volume that its operations share: the fixed capabilities, the
 * channel to the file system process and the last known statistics. Channel and statistics sit
 * behind one lock and are handed out as shared references, so users work outside the lock. A
 * volume starts with placeholder statistics and without a channel, and requireChannel refuses work
 * until setChannel has run.
 */
#include "ZVFSModule/Volume.h"

#include "ZVFSModule/FSKitBridge.h"

#include "fskit/Error.h"

#include <cerrno>
#include <limits>

namespace ZVFSModule {

namespace {

// Watch the fields named doesNotSupport: there, false means the feature is available. Volume sizes
// and setting permissions are thus offered, while root times are not.
fskit::FSVolumeSupportedCapabilities initialCapabilities() {
  fskit::FSVolumeSupportedCapabilities capabilities;
  capabilities.supportsPersistentObjectIDs = false;
  capabilities.supportsSymbolicLinks = true;
  capabilities.supportsHardLinks = true;
  capabilities.supportsJournal = false;
  capabilities.supportsActiveJournal = false;
  capabilities.doesNotSupportRootTimes = true;
  capabilities.supportsSparseFiles = false;
  capabilities.supportsZeroRuns = false;
  capabilities.supportsFastStatFS = true;
  capabilities.supports2TBFiles = true;
  capabilities.supportsOpenDenyModes = false;
  capabilities.supportsHiddenFiles = true;
  capabilities.doesNotSupportVolumeSizes = false;
  capabilities.supports64BitObjectIDs = true;
  capabilities.supportsDocumentID = false;
  capabilities.doesNotSupportImmutableFiles = false;
  capabilities.doesNotSupportSettingFilePermissions = false;
  capabilities.supportsSharedSpace = false;
  capabilities.supportsVolumeGroups = false;
  capabilities.caseFormat = fskit::FSVolumeCaseFormat::sensitive;
  return capabilities;
}

} // namespace

Volume::Volume(Passkey, const ZVXPC::UUID& identifier, fskit::FSFileNameRef name, fskit::FSResourceRef resource,
               VolumeSettings settings)
    : fskit::FSVolume(fskit::FSVolumeIdentifier(identifier.bytes()), std::move(name)), resource_(std::move(resource)),
      capabilities_(initialCapabilities()), shared_(Shared{placeholderStatistics(), nullptr}), identifier_(identifier),
      settings_(std::move(settings)) {}

Volume::~Volume() = default;

// Supplies plausible figures before real ones are known. The I/O size is 4096 * 256 = 1 MiB, and
// the total is 1 TiB, or 2^40 / 4096 = 268435456 blocks. Free and available space are zero, so no
// room is promised.
std::shared_ptr<fskit::FSStatFSResult> Volume::placeholderStatistics() {
  auto statistics = std::make_shared<fskit::FSStatFSResult>("orvelfs");
  statistics->fileSystemSubType = 0;
  statistics->blockSize = 4096;
  statistics->ioSize = statistics->blockSize * 256;
  statistics->totalBlocks = (std::uint64_t{1} << 40) / statistics->blockSize;
  statistics->availableBlocks = 0;
  statistics->freeBlocks = 0;
  statistics->totalFiles = std::numeric_limits<std::uint64_t>::max();
  statistics->freeFiles = 0;
  return statistics;
}

std::shared_ptr<ZVChannel::Channel> Volume::channel() const {
  return shared_.withLock([](Shared& shared) { return shared.channel; });
}

// Returns a reference of the caller's own, so a clearChannel right afterwards does not destroy the
// channel in use. Without a channel it throws ENXIO.
std::shared_ptr<ZVChannel::Channel> Volume::requireChannel() const {
  auto current = channel();
  if (!current) throw fskit::fs_errorForPOSIXError(ENXIO);
  return current;
}

void Volume::setChannel(std::shared_ptr<ZVChannel::Channel> channel) {
  shared_.withLock([&](Shared& shared) { shared.channel = std::move(channel); });
}

void Volume::clearChannel() {
  // The last reference may go here; let it go outside the lock.
  std::shared_ptr<ZVChannel::Channel> old = shared_.withLock([](Shared& shared) { return std::move(shared.channel); });
}

// The channel is taken by value so that the coroutine frame owns a reference for as long as the
// request is pending, even if the volume clears its own meanwhile.
concurrency::Task<ZVChannel::Reply> Volume::process(std::shared_ptr<ZVChannel::Channel> channel,
                                                    ZVChannel::Request request) {
  auto processing = channel->process(std::move(request), std::chrono::nanoseconds::zero());
  co_return co_await std::move(processing);
}

// The lock covers only the copying of the pointer, so the object is shared with other callers and
// should not be modified through it.
std::shared_ptr<fskit::FSStatFSResult> Volume::cachedVolumeStatistics() const {
  return shared_.withLock([](Shared& shared) { return shared.cachedVolumeStatistics; });
}

} // namespace ZVFSModule
