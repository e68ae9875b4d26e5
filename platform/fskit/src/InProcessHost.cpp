/*
 * Drives a file system and its volumes within one process, turning operations that answer through
 * a reply handler into calls that return an Outcome. Volume methods first get the needed interface
 * with adopted, then give call a lambda that starts the operation with the reply it receives.
 * Status changes take another path: the observer set in the constructor records them in statusLog_
 * and passes them to a listener. Callers probe, load, finish loading and activate in that order,
 * and deactivate a volume before unloading its resource.
 */
#include "fskit/InProcessHost.h"

#include "log/Logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fskit {

namespace {

// Built on first use, which the language makes safe when several threads log at once.
const oslog::Logger& hostLog() {
  static const oslog::Logger logger("fskit", "host");
  return logger;
}

// A read buffer that owns its bytes.
struct BufferStorage {
  std::vector<std::byte> storage;
};
// The order of the bases matters: they are constructed as listed, so the bytes are in place before
// the span over them is taken. Were storage a plain member, it would be built after the buffer
// base that points into it.
struct OwningBuffer : private BufferStorage, public FSMutableFileDataBuffer {
  explicit OwningBuffer(std::vector<std::byte> bytes)
      : BufferStorage{std::move(bytes)}, FSMutableFileDataBuffer(std::span<std::byte>(BufferStorage::storage)) {}
  using BufferStorage::storage;
};

} // namespace

// operations_ is a second view of the object fileSystem_ owns, so it stays valid as long as the
// host holds that pointer.
InProcessHost::InProcessHost(std::shared_ptr<FSUnaryFileSystem> fileSystem, std::chrono::milliseconds replyTimeout)
    : fileSystem_(std::move(fileSystem)),
      operations_(dynamic_cast<FSUnaryFileSystemOperations*>(fileSystem_.get())), replyTimeout_(replyTimeout) {
  // A null file system ends here too, since dynamic_cast of a null pointer gives null.
  if (!operations_) throw std::invalid_argument("File system does not adopt FSUnaryFileSystemOperations");
  // Captures the status log instead of the host, so recording a status touches no member of the
  // host.
  fileSystem_->setContainerStatusObserver([log = statusLog_](const FSContainerStatus& status) {
    std::function<void(const FSContainerStatus&)> listener;
    {
      std::lock_guard guard(log->lock);
      log->statuses.push_back(status);
      listener = log->listener;
    }
    // Called after log->lock is released, so a listener may itself use containerStatuses or
    // setContainerStatusListener. The file system's own lock is still held, however: a listener
    // should be brief and must not set or read the status there.
    if (listener) listener(status);
  });
}

// The file system is shared and may outlive the host; without this it would go on reporting into
// the log. Clearing takes the file system's lock, so a notification running on another thread
// finishes first.
InProcessHost::~InProcessHost() { fileSystem_->setContainerStatusObserver({}); }

// An extra reply is counted and logged but raises nothing, since it arrives on the volume's side,
// where no caller of the host could catch it.
void InProcessHost::reportExtraReply(std::atomic<std::size_t>& counter) {
  counter.fetch_add(1);
  hostLog().error("Reply handler called more than once");
}

// Rethrows the stored exception to sort it by type. An Error keeps its domain and code, so the
// caller sees what the module meant; anything else becomes EIO, with its text, if it has one,
// going only to the log.
Error InProcessHost::errorFromException(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const Error& error) {
    hostLog().error("Operation failed before replying: {}", error.description());
    return error;
  } catch (const std::exception& error) {
    hostLog().error("Operation failed before replying: {}", error.what());
    return fs_errorForPOSIXError(EIO);
  } catch (...) {
    hostLog().error("Operation failed before replying");
    return fs_errorForPOSIXError(EIO);
  }
}

// Silence is reported by an exception, not by an Outcome with an error, so callers can tell it
// from a failed operation. With a timeout of ten minutes the text says 600000 ms.
void InProcessHost::throwNoReply() const {
  throw NoReply(fmt::format("No reply within {} ms", replyTimeout_.count()));
}

// The lambda borrows the arguments by reference, so it must run before this method returns. Only
// the reply is moved out of it and may be kept for later. The other operations below follow the
// same pattern.
Outcome<FSProbeResult> InProcessHost::probe(FSResourceRef resource) {
  return call<FSProbeResult>(
      [&](Reply<FSProbeResult> reply) { operations_->probeResource(resource, std::move(reply)); });
}

// The options are moved into the operation, so the lambda can be run only once.
Outcome<FSVolumeRef> InProcessHost::load(FSResourceRef resource, FSTaskOptions options) {
  return call<FSVolumeRef>([&](Reply<FSVolumeRef> reply) {
    operations_->loadResource(resource, std::move(options), std::move(reply));
  });
}

Outcome<> InProcessHost::unload(FSResourceRef resource, FSTaskOptions options) {
  return call<>([&](Reply<> reply) { operations_->unloadResource(resource, std::move(options), std::move(reply)); });
}

// Has no reply to wait for, so the timeout does not apply and an exception from the module reaches
// the caller directly.
void InProcessHost::finishLoading() { operations_->didFinishLoading(); }

// Replaces the previous listener; an empty function removes it. Earlier statuses are not replayed,
// so a caller that needs them sets the listener first and then reads containerStatuses, as the
// module's mount does. The reverse order could miss a change in between.
void InProcessHost::setContainerStatusListener(std::function<void(const FSContainerStatus&)> listener) {
  std::lock_guard guard(statusLog_->lock);
  statusLog_->listener = std::move(listener);
}

// Returns a copy, oldest first, so back() is the latest. It is empty until the status is set for
// the first time after the host was built, even if the file system had one before.
std::vector<FSContainerStatus> InProcessHost::containerStatuses() const {
  std::lock_guard guard(statusLog_->lock);
  return statusLog_->statuses;
}

// Answers by return value rather than by reply, so a volume that hangs here blocks the caller
// without a timeout.
std::shared_ptr<FSStatFSResult> InProcessHost::volumeStatistics(const FSVolumeRef& volume) {
  return adopted<FSVolumeOperations>(volume).volumeStatistics();
}

Outcome<FSItemRef> InProcessHost::activate(const FSVolumeRef& volume, FSTaskOptions options) {
  // Done outside the lambda, so an exception from adopted leaves the method before any operation
  // has started.
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<FSItemRef>([&](Reply<FSItemRef> reply) { operations.activate(std::move(options), std::move(reply)); });
}

// The module's load calls this even after a failed activation, before it unloads the resource.
Outcome<> InProcessHost::deactivate(const FSVolumeRef& volume, FSDeactivateOptions options) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<>([&](Reply<> reply) { operations.deactivate(options, std::move(reply)); });
}

// Calls the volume's own mount operation and nothing else; no directory of the kernel is involved.
Outcome<> InProcessHost::mount(const FSVolumeRef& volume, FSTaskOptions options) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<>([&](Reply<> reply) { operations.mount(std::move(options), std::move(reply)); });
}

Outcome<> InProcessHost::unmount(const FSVolumeRef& volume) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<>([&](Reply<> reply) { operations.unmount(std::move(reply)); });
}

Outcome<> InProcessHost::synchronize(const FSVolumeRef& volume, FSSyncFlags flags) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<>([&](Reply<> reply) { operations.synchronize(flags, std::move(reply)); });
}

Outcome<std::shared_ptr<FSItemAttributes>> InProcessHost::getAttributes(const FSVolumeRef& volume, FSItemRef item,
                                                                        FSItemAttributeMask wanted) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  // A new request for each call, shared with the volume, which may hold it after this method has
  // returned.
  auto request = std::make_shared<FSItemGetAttributesRequest>(wanted);
  return call<std::shared_ptr<FSItemAttributes>>([&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
    operations.getAttributes(request, item, std::move(reply));
  });
}

// The request goes on as given: unlike the create methods, this one puts nothing in place of a
// null.
Outcome<std::shared_ptr<FSItemAttributes>>
InProcessHost::setAttributes(const FSVolumeRef& volume, FSItemRef item,
                             std::shared_ptr<FSItemSetAttributesRequest> request) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<std::shared_ptr<FSItemAttributes>>([&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
    operations.setAttributes(request, item, std::move(reply));
  });
}

Outcome<FSItemRef, FSFileNameRef> InProcessHost::lookupItem(const FSVolumeRef& volume, FSFileNameRef name,
                                                            FSItemRef directory) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<FSItemRef, FSFileNameRef>([&](Reply<FSItemRef, FSFileNameRef> reply) {
    operations.lookupItem(name, directory, std::move(reply));
  });
}

Outcome<> InProcessHost::reclaimItem(const FSVolumeRef& volume, FSItemRef item) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<>([&](Reply<> reply) { operations.reclaimItem(item, std::move(reply)); });
}

Outcome<FSFileNameRef> InProcessHost::readSymbolicLink(const FSVolumeRef& volume, FSItemRef item) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<FSFileNameRef>(
      [&](Reply<FSFileNameRef> reply) { operations.readSymbolicLink(item, std::move(reply)); });
}

Outcome<FSItemRef, FSFileNameRef> InProcessHost::createItem(const FSVolumeRef& volume, FSFileNameRef name,
                                                            FSItemType type, FSItemRef directory,
                                                            std::shared_ptr<FSItemSetAttributesRequest> attributes) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  // Callers with no attributes to set may pass null; the volume then gets an empty request and
  // needs no null check.
  if (!attributes) attributes = std::make_shared<FSItemSetAttributesRequest>();
  return call<FSItemRef, FSFileNameRef>([&](Reply<FSItemRef, FSFileNameRef> reply) {
    operations.createItem(name, type, directory, attributes, std::move(reply));
  });
}

Outcome<FSItemRef, FSFileNameRef>
InProcessHost::createSymbolicLink(const FSVolumeRef& volume, FSFileNameRef name, FSItemRef directory,
                                  std::shared_ptr<FSItemSetAttributesRequest> attributes, FSFileNameRef linkContents) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  if (!attributes) attributes = std::make_shared<FSItemSetAttributesRequest>();
  return call<FSItemRef, FSFileNameRef>([&](Reply<FSItemRef, FSFileNameRef> reply) {
    operations.createSymbolicLink(name, directory, attributes, linkContents, std::move(reply));
  });
}

Outcome<FSFileNameRef> InProcessHost::createLink(const FSVolumeRef& volume, FSItemRef item, FSFileNameRef name,
                                                 FSItemRef directory) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<FSFileNameRef>(
      [&](Reply<FSFileNameRef> reply) { operations.createLink(item, name, directory, std::move(reply)); });
}

Outcome<> InProcessHost::removeItem(const FSVolumeRef& volume, FSItemRef item, FSFileNameRef name,
                                    FSItemRef directory) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<>([&](Reply<> reply) { operations.removeItem(item, name, directory, std::move(reply)); });
}

// Source and destination list directory and name in opposite orders, and items and directories
// share one type, so the compiler does not notice swapped arguments. The overItem is passed on
// unchanged, null included.
Outcome<FSFileNameRef> InProcessHost::renameItem(const FSVolumeRef& volume, FSItemRef item,
                                                 FSItemRef sourceDirectory, FSFileNameRef sourceName,
                                                 FSFileNameRef destinationName, FSItemRef destinationDirectory,
                                                 FSItemRef overItem) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<FSFileNameRef>([&](Reply<FSFileNameRef> reply) {
    operations.renameItem(item, sourceDirectory, sourceName, destinationName, destinationDirectory, overItem,
                          std::move(reply));
  });
}

// The entries reach the caller through packer, and the outcome carries only the verifier. Shared
// ownership keeps the packer alive for a volume still filling it after the wait was given up.
Outcome<FSDirectoryVerifier>
InProcessHost::enumerateDirectory(const FSVolumeRef& volume, FSItemRef directory, FSDirectoryCookie startingAt,
                                  FSDirectoryVerifier verifier,
                                  std::shared_ptr<FSItemGetAttributesRequest> attributes,
                                  std::shared_ptr<FSDirectoryEntryPacker> packer) {
  auto& operations = adopted<FSVolumeOperations>(volume);
  return call<FSDirectoryVerifier>([&](Reply<FSDirectoryVerifier> reply) {
    operations.enumerateDirectory(directory, startingAt, verifier, attributes, packer, std::move(reply));
  });
}

// Opening and closing belong to an interface separate from FSVolumeOperations, as do reading,
// syncing, renaming the volume, extended attributes and access checks.
Outcome<> InProcessHost::openItem(const FSVolumeRef& volume, FSItemRef item, FSVolumeOpenModes modes) {
  auto& operations = adopted<FSVolumeOpenCloseOperations>(volume);
  return call<>([&](Reply<> reply) { operations.openItem(item, modes, std::move(reply)); });
}

Outcome<> InProcessHost::closeItem(const FSVolumeRef& volume, FSItemRef item, FSVolumeOpenModes modes) {
  auto& operations = adopted<FSVolumeOpenCloseOperations>(volume);
  return call<>([&](Reply<> reply) { operations.closeItem(item, modes, std::move(reply)); });
}

// The size of buffer is not changed, and length is passed on separately, so the caller sizes the
// buffer to hold length bytes beforehand.
Outcome<std::int64_t> InProcessHost::read(const FSVolumeRef& volume, FSItemRef item, std::int64_t offset,
                                          std::int64_t length, std::vector<std::byte>& buffer) {
  auto& operations = adopted<FSVolumeReadWriteOperations>(volume);
  // The call owns the bytes the volume writes, so a late reply writes nothing freed.
  auto target = std::make_shared<OwningBuffer>(buffer);
  auto outcome = call<std::int64_t>([&](Reply<std::int64_t> reply) {
    operations.read(item, offset, length, target, std::move(reply));
  });
  // Copies the whole buffer back, not just the count read. Because the target began as a copy of
  // the caller's bytes, those the volume left alone return unchanged: if it fills 3 of 8, the last
  // 5 stay as they were. An exception from call skips this step and leaves buffer untouched.
  std::copy(target->storage.begin(), target->storage.end(), buffer.begin());
  return outcome;
}

// The contents are handed over to the operation by move; the count in the outcome is the volume's,
// so a caller compares it with what it sent.
Outcome<std::int64_t> InProcessHost::write(const FSVolumeRef& volume, Data contents, FSItemRef item,
                                           std::int64_t offset) {
  auto& operations = adopted<FSVolumeReadWriteOperations>(volume);
  return call<std::int64_t>(
      [&](Reply<std::int64_t> reply) { operations.write(std::move(contents), item, offset, std::move(reply)); });
}

Outcome<std::int64_t> InProcessHost::appendContents(const FSVolumeRef& volume, Data contents, FSItemRef item,
                                                    std::int64_t offset) {
  auto& operations = adopted<FSVolumeReadWriteOperations>(volume);
  return call<std::int64_t>([&](Reply<std::int64_t> reply) {
    operations.appendContents(std::move(contents), item, offset, std::move(reply));
  });
}

Outcome<> InProcessHost::flushItem(const FSVolumeRef& volume, FSItemRef item, FSVolumeOpenModes modes) {
  auto& operations = adopted<FSVolumeItemSyncOperations>(volume);
  return call<>([&](Reply<> reply) { operations.flushItem(item, modes, std::move(reply)); });
}

Outcome<FSFileNameRef> InProcessHost::setVolumeName(const FSVolumeRef& volume, FSFileNameRef name) {
  auto& operations = adopted<FSVolumeRenameOperations>(volume);
  return call<FSFileNameRef>([&](Reply<FSFileNameRef> reply) { operations.setVolumeName(name, std::move(reply)); });
}

Outcome<std::vector<FSFileNameRef>> InProcessHost::xattrs(const FSVolumeRef& volume, FSItemRef item) {
  auto& operations = adopted<FSVolumeXattrOperations>(volume);
  return call<std::vector<FSFileNameRef>>(
      [&](Reply<std::vector<FSFileNameRef>> reply) { operations.xattrs(item, std::move(reply)); });
}

Outcome<Data> InProcessHost::xattr(const FSVolumeRef& volume, FSFileNameRef name, FSItemRef item) {
  auto& operations = adopted<FSVolumeXattrOperations>(volume);
  return call<Data>([&](Reply<Data> reply) { operations.xattr(name, item, std::move(reply)); });
}

// The value stays optional all the way to the volume, so no value and an empty value remain
// different requests; the policy tells the volume how to treat them.
Outcome<> InProcessHost::setXattr(const FSVolumeRef& volume, FSFileNameRef name, std::optional<Data> value,
                                  FSItemRef item, FSSetXattrPolicy policy) {
  auto& operations = adopted<FSVolumeXattrOperations>(volume);
  return call<>(
      [&](Reply<> reply) { operations.setXattr(name, std::move(value), item, policy, std::move(reply)); });
}

// Two answers are layered here: ok() tells whether the check itself worked, and the bool is its
// result, so a refusal can arrive as a successful outcome holding false.
Outcome<bool> InProcessHost::checkAccess(const FSVolumeRef& volume, FSItemRef item, FSAccessMask access) {
  auto& operations = adopted<FSVolumeAccessCheckOperations>(volume);
  return call<bool>([&](Reply<bool> reply) { operations.checkAccess(item, access, std::move(reply)); });
}

} // namespace fskit
