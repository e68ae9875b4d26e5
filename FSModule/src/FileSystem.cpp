/*
 * Answers FSKit's requests to probe, load and unload a resource. The reply-style entry points hand
 * a coroutine to bridge, and probe and load do the work after accepted has sorted the resource
 * into URL, block device or neither. A successful load creates a Volume, marks the container ready
 * and arranges for the status to change when the volume's peer goes away.
 */
#include "ZVFSModule/FileSystem.h"

#include "ZVFSModule/FSKitBridge.h"

#include "Common/Logger.h"

#include "ZVXPC/UUID.h"

#include "fskit/Error.h"
#include "fskit/FSErrorCode.h"

#include <cerrno>
#include <memory>

namespace ZVFSModule {

namespace {
const oslog::Logger& log() { return ZVCommon::Logger::fsModule(); }
} // namespace

// The same identifier is returned for each resource. The literal is parsed once, on first use, and
// the result is dereferenced unchecked, so it must stay a well-formed UUID.
fskit::FSContainerIdentifier FileSystem::containerIdentifier() {
  static const ZVXPC::UUID uuid = *ZVXPC::UUID::parse("00000000-0000-0000-007A-656C766F7861");
  return fskit::FSContainerIdentifier(uuid.bytes());
}

FileSystem::FileSystem() : FileSystem(Settings{}) {}

FileSystem::FileSystem(Settings settings) : settings_(std::move(settings)) {}

// At most one of the two pointers is set, and both are null for an unsupported resource. With a
// local build on a system older than genericURLResources, a URL resource therefore ends up as
// neither.
FileSystem::Accepted FileSystem::accepted(const fskit::FSResourceRef& resource) const {
  // The local build looks at the URL kind only where the system has it.
  bool urlsExist = settings_.build == Build::module || settings_.runningSystem >= SystemVersion::genericURLResources();
  if (urlsExist) {
    if (auto url = std::dynamic_pointer_cast<fskit::FSGenericURLResource>(resource)) return {url, nullptr};
  }
  if (auto device = std::dynamic_pointer_cast<fskit::FSBlockDeviceResource>(resource)) return {nullptr, device};
  return {};
}

void FileSystem::probeResource(fskit::FSResourceRef resource, fskit::Reply<fskit::FSProbeResult> reply) {
  bridge(std::move(reply),
         [self = shared_from_this(), resource = std::move(resource)]() { return self->probe(resource); });
}

void FileSystem::loadResource(fskit::FSResourceRef resource, fskit::FSTaskOptions,
                              fskit::Reply<fskit::FSVolumeRef> reply) {
  // The lambda is a coroutine, so its captures live in the closure and not in the coroutine frame.
  // The closure, which holds the file system and the resource, has to outlive the task.
  bridge(std::move(reply),
         [self = shared_from_this(), resource = std::move(resource)]() -> concurrency::Task<fskit::FSVolumeRef> {
           auto loading = self->load(resource);
           co_return co_await std::move(loading);
         });
}

void FileSystem::unloadResource(fskit::FSResourceRef, fskit::FSTaskOptions, fskit::Reply<> reply) {
  bridge(std::move(reply), []() -> concurrency::Task<void> { co_return; });
}

void FileSystem::didFinishLoading() { log().info("File system did finish loading"); }

concurrency::Task<fskit::FSProbeResult> FileSystem::probe(fskit::FSResourceRef resource) {
  Accepted kind = accepted(resource);
  if (!kind.url && !kind.blockDevice) throw fskit::makeFSError(fskit::FSErrorCode::resourceUnrecognized);
  co_return fskit::FSProbeResult::usable(kProbeName, containerIdentifier());
}

concurrency::Task<VolumeRef> FileSystem::load(fskit::FSResourceRef resource) {
  Accepted kind = accepted(resource);
  std::optional<concurrency::Task<VolumeRef>> creating;
  if (kind.url)
    creating.emplace(Volume::create(kind.url, settings_.volume));
  else if (kind.blockDevice)
    creating.emplace(Volume::create(kind.blockDevice, settings_.volume));
  if (!creating) {
    log().error("Unsupported resource type");
    // The local build reports the same error as probe does; the module build throws a VolumeError,
    // which toFSKitError gives its own domain.
    if (settings_.build == Build::local) throw fskit::makeFSError(fskit::FSErrorCode::resourceUnrecognized);
    throw VolumeError(VolumeError::Code::resourceTypeUnsupported);
  }
  VolumeRef volume = co_await std::move(*creating);
  // Set only once creation has succeeded, and before the callback is registered, so that a
  // notReady from the callback is not overwritten by this ready.
  setContainerStatus(fskit::FSContainerStatus::ready());
  // A volume whose file-system process is gone can serve nothing: FSKit is
  // told, so it ends the mount rather than leave a dead one behind.
  std::weak_ptr<FileSystem> weak = weak_from_this();
  // The callback holds the file system weakly, so a volume does not keep it alive, and carries a
  // copy of the identifier text, so logging does not need the volume.
  volume->whenPeerGone([weak, identifier = volume->identifier().uuidString()] {
    log().error("The file system process of volume {} is gone", identifier);
    if (auto self = weak.lock()) self->setContainerStatus(fskit::FSContainerStatus::notReady(fskit::fs_errorForPOSIXError(ENOTCONN)));
  });
  co_return volume;
}

} // namespace ZVFSModule
