/*
 * Carries a volume from activation to deactivation and serves its cached statistics. Activation
 * hands out the root item, while mounting and unmounting succeed without any work. Deactivation
 * ends the FUSE session, closes the channel and then starts the release of a block device through
 * a daemon. That release and the statistics refresh run detached, so their failures reach the log
 * and not FSKit.
 */
#include "ZVFSModule/Volume.h"

#include "ZVFSModule/FSKitBridge.h"

#include "Common/Logger.h"
#include "Common/XPCProtocol/DeactivateDevice.h"

#include "ZVXPC/XPCClient.h"

#include "fskit/FSBlockDeviceResource.h"

#include "xpc/Transaction.h"

#include "concurrency/Clock.h"
#include "concurrency/Spawn.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace ZVFSModule {

namespace {

namespace DeactivateDevice = ZVXPC::XPCProtocol::DeactivateDevice;

const oslog::Logger& log() { return ZVCommon::Logger::fsModule(); }

std::string describe(std::exception_ptr error) { return toFSKitError(std::move(error)).description(); }

const char* describe(DeactivateDevice::Error error) {
  switch (error) {
  case DeactivateDevice::Error::detachingDeviceFailed: return "detachingDeviceFailed";
  case DeactivateDevice::Error::removingDiskImageFailed: return "removingDiskImageFailed";
  }
  return "DeactivateDevice.Error";
}

} // namespace

void Volume::activate(fskit::FSTaskOptions, fskit::Reply<fskit::FSItemRef> reply) {
  bridge(std::move(reply), [self = shared_from_this()]() -> concurrency::Task<fskit::FSItemRef> {
    auto activating = self->activate();
    co_return co_await std::move(activating);
  });
}

concurrency::Task<ItemRef> Volume::activate() {
  // The root directory; the first activation makes it, each one counts a lookup.
  co_return itemStore_.get(2, [](const ItemRef& root) { root->attributes()->setParentID(1); });
}

void Volume::mount(fskit::FSTaskOptions, fskit::Reply<> reply) {
  bridge(std::move(reply), []() -> concurrency::Task<void> { co_return; });
}

void Volume::unmount(fskit::Reply<> reply) {
  bridge(std::move(reply), []() -> concurrency::Task<void> { co_return; });
}

void Volume::deactivate(fskit::FSDeactivateOptions, fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this()]() -> concurrency::Task<void> {
    auto deactivating = self->deactivate();
    co_await std::move(deactivating);
  });
}

// The order matters: DESTROY needs an open channel, and the device is let go only once the channel
// is closed. Channel failures are logged and not rethrown, so the device release still starts
// after them.
concurrency::Task<void> Volume::deactivate() {
  // With no channel there is no session to end, and only the device release is left.
  if (auto current = channel()) {
    std::exception_ptr failure;
    try {
      // Bounded: a peer that never answers DESTROY must not hold the unmount.
      auto destroying = processBounded(current, ZVChannel::Request::destroy(), settings_.destroyTimeout);
      co_await std::move(destroying);
    } catch (...) {
      // Stored instead of rethrown, so that the close below still runs. The first failure is the
      // one logged.
      failure = std::current_exception();
    }
    // Closed whatever DESTROY gave, so the socket never outlives the volume's use of it.
    try {
      auto closing = current->close();
      co_await std::move(closing);
    } catch (...) {
      // After a DESTROY that timed out the channel is closed already.
      if (!failure) failure = std::current_exception();
    }
    // Runs even when the close failed, so the volume does not keep a channel it has given up.
    clearChannel();
    if (failure) log().error("Failed to close channel: {}", describe(failure));
  }
  // For any other kind of resource the cast gives null and nothing is released.
  if (auto device = std::dynamic_pointer_cast<fskit::FSBlockDeviceResource>(resource_))
    startDeviceRelease(device->bsdName());
}

// Without a channel the handler is dropped and never runs, so it has to be set while one exists.
void Volume::whenPeerGone(std::function<void()> handler) {
  if (auto current = channel()) current->whenPeerGone(std::move(handler));
}

void Volume::startDeviceRelease(std::string bsdName) const {
  // Open until the daemon answered, so a process ending after the unmount lets it finish.
  auto transaction = std::make_shared<xpc::Transaction>();
  // The task may outlive the volume, so it captures copies of the name and settings and no pointer
  // to the volume. Its copy of the transaction keeps that open until the task is done.
  concurrency::spawnDetached(
      [bsdName = std::move(bsdName), settings = settings_, transaction]() -> concurrency::Task<void> {
        auto releasing = releaseDevice(bsdName, settings);
        co_await std::move(releasing);
      });
}

// Parameters are taken by value so that they live in the coroutine's own frame across the await.
// Failures end in the log, since nobody waits for this task.
concurrency::Task<void> Volume::releaseDevice(std::string bsdName, VolumeSettings settings) {
  std::optional<std::string> failure;
  try {
    auto client = ZVXPC::XPCClient::machService(settings.daemonService, settings.environment);
    // An absolute point in time, fixed before the message is sent.
    auto deadline = concurrency::ContinuousClock::now() + settings.deactivateDeviceDeadline;
    auto sending = client->send(DeactivateDevice::path, DeactivateDevice::Message{bsdName}, deadline,
                                std::optional<concurrency::ContinuousClock::duration>{}, concurrency::ContinuousClock{});
    auto result = co_await std::move(sending);
    // The daemon can refuse in its reply, which throws nothing; a failed exchange arrives as an
    // exception below. Both end up as one text.
    if (result.isFailure()) failure = describe(result.error());
  } catch (...) {
    failure = describe(std::current_exception());
  }
  if (failure) ZVCommon::Logger::app().error("Failed to deactivate virtual device {}: {}", bsdName, *failure);
}

std::shared_ptr<fskit::FSStatFSResult> Volume::volumeStatistics() {
  // The answer is what was cached when asked: the refresh may finish before this returns.
  auto cached = cachedVolumeStatistics();
  // Holding the shared pointer keeps the volume alive until the refresh ends.
  concurrency::spawnDetached([self = shared_from_this()]() -> concurrency::Task<void> {
    std::exception_ptr failure;
    try {
      auto updating = self->updateVolumeStatistics();
      co_await std::move(updating);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) log().error("Failed to update volume statistics: {}", describe(failure));
  });
  return cached;
}

} // namespace ZVFSModule
