/*
 * Turns a URL or block device resource into a Volume that is ready for use. The volume's UUID
 * comes from the resource; an anonymous XPC server is then advertised under it through the broker,
 * and the set-up waits for one "volume/mount" message that brings the socket and the mount
 * options. Over that socket a channel is opened, FUSE_INIT settles version and features, and a
 * first STATFS fills the cached statistics. These steps depend on their order, and a failure in
 * one ends the set-up with its exception. Requests sent during set-up can be bounded by a watchdog
 * that closes the channel.
 */
#include "ZVFSModule/Volume.h"

#include "Common/FSModuleParameters.h"
#include "Common/Logger.h"
#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/MountVolume.h"

#include "ZVChannel/SocketTransportMedium.h"
#include "ZVChannel/fuse_wire.h"

#include "support/UniqueFd.h"

#include "ZVFoundation/AsyncFuture.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCMessageRouter.h"
#include "ZVXPC/XPCServer.h"

#include "fskit/Error.h"
#include "fskit/VolumeRequester.h"

#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "concurrency/Spawn.h"

#include <climits>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

namespace ZVFSModule {

namespace {

namespace MountVolume = ZVXPC::XPCProtocol::MountVolume;
namespace AdvertiseVolume = ZVXPC::XPCProtocol::AdvertiseVolume;

const oslog::Logger& log() { return ZVCommon::Logger::fsModule(); }

using Connection = std::pair<Volume::MountOptions, std::shared_ptr<ZVChannel::Channel>>;
using ConnectionFuture = ZVFoundation::AsyncFuture<Connection>;

// Where the "volume/mount" handler and the waiting set-up meet. The first
// socket is taken; a later one, or one arriving after the set-up gave up, is
// refused so no channel can be attached to a volume nobody sets up.
class MountRendezvous {
public:
  explicit MountRendezvous(ConnectionFuture::Promise promise) : promise_(std::move(promise)) {}

  // True for the first socket while the set-up still waits; it must then resolve().
  bool claim() {
    // Test and set happen under one lock, so of two messages arriving together just one gets true.
    std::lock_guard guard(lock_);
    if (closed_) return false;
    closed_ = true;
    return true;
  }
  // Needs no lock: only the caller that won claim() comes here, so the promise is resolved once.
  void resolve(Connection connection) { promise_.resolveReturning(std::move(connection)); }
  // Makes later claims fail. After a successful claim() it changes nothing, so it can be called on
  // every way out.
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
  }

private:
  std::mutex lock_;
  // True once a socket was claimed or the set-up stopped waiting; guarded by `lock_`.
  bool closed_ = false;
  ConnectionFuture::Promise promise_;
};

// Closes a channel of a failed set-up; it may be closed already.
concurrency::Task<void> discard(std::shared_ptr<ZVChannel::Channel> channel) {
  // Errors from closing are swallowed so that they can't replace the failure the caller is about
  // to report.
  try {
    auto closing = channel->close();
    co_await std::move(closing);
  } catch (...) {
  }
}

} // namespace

// The UUID is the host part of the URL; a URL without a host, or with one that is no UUID, gives
// EINVAL.
ZVXPC::UUID Volume::identifier(const fskit::FSGenericURLResource& resource) {
  auto host = resource.url().host();
  if (!host) throw fskit::fs_errorForPOSIXError(EINVAL);
  auto parsed = ZVXPC::UUID::parse(*host);
  if (!parsed) throw fskit::fs_errorForPOSIXError(EINVAL);
  return *parsed;
}

// The UUID is the first bytes of the device. The lower bound of 16 makes sure there are enough of
// them: a reported block size of 512 reads 512 bytes, and one of 8 reads 16.
ZVXPC::UUID Volume::identifier(fskit::FSBlockDeviceResource& resource) {
  // Raw devices read whole blocks; a device claiming huge blocks is not believed.
  std::uint64_t readSize = std::clamp<std::uint64_t>(resource.physicalBlockSize(), 16, kMaximumIdentifierReadSize);
  std::vector<std::uint8_t> buffer(readSize);
  std::uint64_t offset = 0;
  while (offset < readSize) {
    std::size_t count = resource.read(buffer.data() + offset, static_cast<std::int64_t>(offset), readSize - offset);
    // A read that brings nothing would repeat forever at the same offset, so it ends with EIO.
    if (count == 0) throw fskit::fs_errorForPOSIXError(EIO);
    // The count is capped so that `offset` can't pass `readSize`; the unsigned subtraction above
    // would otherwise wrap.
    offset += std::min<std::uint64_t>(count, readSize - offset);
  }
  ZVXPC::UUID::Bytes bytes{};
  std::copy_n(buffer.begin(), bytes.size(), bytes.begin());
  return ZVXPC::UUID(bytes);
}

concurrency::Task<std::shared_ptr<Volume>> Volume::create(std::shared_ptr<fskit::FSGenericURLResource> resource,
                                                          VolumeSettings settings) {
  // The identifier is read first because the next statement moves `resource` away.
  ZVXPC::UUID volumeIdentifier = identifier(*resource);
  auto settingUp = setUp(std::move(resource), volumeIdentifier, std::move(settings));
  co_return co_await std::move(settingUp);
}

concurrency::Task<std::shared_ptr<Volume>> Volume::create(std::shared_ptr<fskit::FSBlockDeviceResource> resource,
                                                          VolumeSettings settings) {
  // A failed load leaves the device alone: the mount program that asked for it releases it
  // (or the daemon, once that program has ended), so that exactly one party does, and never
  // after its number went to another volume.
  ZVXPC::UUID volumeIdentifier = identifier(*resource);
  auto settingUp = setUp(std::move(resource), volumeIdentifier, std::move(settings));
  co_return co_await std::move(settingUp);
}

// Both kinds of resource meet here once their UUID is known. The volume object is made only after
// the channel has opened, so an earlier failure has no volume to undo.
concurrency::Task<std::shared_ptr<Volume>> Volume::setUp(fskit::FSResourceRef resource, ZVXPC::UUID identifier,
                                                         VolumeSettings settings) {
  log().info("Create volume with identifier {}", identifier.uuidString());
  log().info("Connect with file system process");
  auto connecting = connect(identifier, settings);
  Connection connection = co_await std::move(connecting);
  std::shared_ptr<ZVChannel::Channel> channel = connection.second;

  // Failures are kept in a variable because C++ allows no co_await inside a catch handler, and the
  // clean-up further down has to await.
  std::exception_ptr failure;
  try {
    auto opening = channel->open();
    co_await std::move(opening);
  } catch (...) {
    failure = std::current_exception();
  }
  // A channel that never opened closes its socket as it goes.
  if (failure) std::rethrow_exception(failure);

  // The name comes from the mount options, with a default if they carry none.
  const auto& volumeName = connection.first.volumeName;
  auto name = fskit::FSFileName::withString(volumeName ? *volumeName : kDefaultVolumeName);
  auto volume =
      std::make_shared<Volume>(Passkey{}, identifier, std::move(name), std::move(resource), std::move(settings));
  // The volume needs its channel before the statistics are fetched, as updateVolumeStatistics()
  // gets it through requireChannel().
  volume->setChannel(channel);
  try {
    // FUSE_INIT has to be the first request of a session, so this stays ahead of the STATFS below.
    auto initializing = volume->initialize(channel);
    co_await std::move(initializing);
    log().info("Update volume statisitics");
    // `settings` was moved into the constructor, so the timeout is read from the volume's own
    // member.
    auto updating = volume->updateVolumeStatistics(volume->settings_.replyTimeout);
    co_await std::move(updating);
  } catch (...) {
    failure = std::current_exception();
  }
  // The volume lets go of the channel before it is closed, and the original failure is thrown only
  // after closing has ended.
  if (failure) {
    volume->clearChannel();
    auto discarding = discard(channel);
    co_await std::move(discarding);
    std::rethrow_exception(failure);
  }
  co_return volume;
}

// Returns the mount options and a channel that is not open yet. The message handler and this
// coroutine share the rendezvous: the handler resolves its promise, and this coroutine waits on
// the matching future.
concurrency::Task<std::pair<Volume::MountOptions, std::shared_ptr<ZVChannel::Channel>>>
Volume::connect(ZVXPC::UUID volume, VolumeSettings settings) {
  auto made = ConnectionFuture::make();
  std::shared_ptr<ConnectionFuture> future = made.first;
  auto rendezvous = std::make_shared<MountRendezvous>(std::move(made.second));
  std::string volumeText = volume.uuidString();

  auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
  // The handler captures the shared rendezvous and a copy of the text by value, so it depends on
  // no local variable of this coroutine.
  router->registerPath(
      MountVolume::path, [rendezvous, volumeText](MountVolume::Message message) -> concurrency::Task<void> {
        // Only the first socket is used; a later one is closed with the message.
        if (!message.socket.wrappedValue.isValid() || !rendezvous->claim()) {
          // An invalid socket also ends here. Validity is tested before claim(), so such a message
          // doesn't use up the only claim and a later good one can still be taken.
          log().error("Volume {} already has its socket or gave up waiting; refused another", volumeText);
          throw MountVolume::Error::unsupportedChannel;
        }
        log().info("Creating channel");
        // release() takes the descriptor out of the message and UniqueFd becomes its owner, so it
        // is closed by one owner only.
        auto medium = std::make_unique<ZVChannel::SocketTransportMedium>(
            support::UniqueFd(message.socket.wrappedValue.release()));
        rendezvous->resolve({message.mountOptions, ZVChannel::Channel::make(std::move(medium))});
        co_return;
      });
  auto server = ZVXPC::XPCServer::anonymous(ZVCommon::FSModuleParameters::peerCodeSigningRequirements(), router,
                                            settings.environment);
  // The server is active before its endpoint is advertised, so a peer that learns of it finds a
  // listener.
  server->activate();
  // The listener is withdrawn as soon as the socket arrived or the set-up gave
  // up, so nothing reaches the volume through it afterwards.
  auto withdraw = [&] {
    // Closing comes first: a message that is handled before the cancel takes effect is then
    // refused.
    rendezvous->close();
    server->cancel();
  };

  std::exception_ptr failure;
  try {
    auto advertising = advertise(volume, server->endpoint(), settings);
    co_await std::move(advertising);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    withdraw();
    std::rethrow_exception(failure);
  }

  bool timedOut = false;
  std::optional<Connection> connection;
  try {
    // The deadline is computed after advertising has finished, so the time spent there is not
    // taken from the wait.
    auto deadline = concurrency::UptimeClock::now() + settings.mountMessageTimeout;
    auto waiting = future->get(deadline);
    connection.emplace(co_await std::move(waiting));
  } catch (const concurrency::CancellationError&) {
    // A CancellationError out of the wait counts as running out of time and is turned into
    // ETIMEDOUT below.
    timedOut = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success, timeout and failure alike, ahead of the throws below.
  withdraw();
  if (timedOut) {
    log().error("Volume {} received no \"volume/mount\" in time", volumeText);
    throw fskit::fs_errorForPOSIXError(ETIMEDOUT);
  }
  if (failure) std::rethrow_exception(failure);
  // `connection` holds a value here, since each path that left it empty has thrown.
  co_return std::move(*connection);
}

// Sends the server's endpoint to the broker under the volume's UUID and waits for the answer. A
// failure result becomes advertiseFailed, while an exception from sending passes through
// unchanged.
concurrency::Task<void> Volume::advertise(ZVXPC::UUID volume, xpc::Object endpoint, VolumeSettings settings) {
  std::string volumeText = volume.uuidString();
  log().info("Advertising volume {}", volumeText);
  auto client = ZVXPC::XPCClient::machService(settings.brokerService, settings.environment);
  // The requester stays empty unless FSKit names a current one.
  AdvertiseVolume::Message message{volume, ZVXPC::XPCObjectWrapper{endpoint}, std::nullopt};
  // The broker hands the volume only to a mount program of this user.
  if (auto requester = fskit::VolumeRequester::current()) message.requester = requester->user;
  auto deadline = concurrency::ContinuousClock::now() + settings.advertiseDeadline;
  auto sending = client->send(AdvertiseVolume::path, std::move(message), deadline,
                              std::optional<concurrency::ContinuousClock::duration>{}, concurrency::ContinuousClock{});
  auto result = co_await std::move(sending);
  if (result.isFailure()) {
    log().error("Volume {} has not been discovered", volumeText);
    throw VolumeError(VolumeError::Code::advertiseFailed);
  }
  log().info("Volume {} has been discovered", volumeText);
}

// Sends one request and waits at most `limit` for its reply. The limit works by closing the
// channel, so after a timeout the channel can't be used for further requests.
concurrency::Task<ZVChannel::Reply> Volume::processBounded(std::shared_ptr<ZVChannel::Channel> channel,
                                                           ZVChannel::Request request, std::chrono::nanoseconds limit) {
  // Zero means no limit, and no watchdog is started.
  if (limit == std::chrono::nanoseconds::zero()) {
    auto processing = process(std::move(channel), std::move(request));
    co_return co_await std::move(processing);
  }
  // The flag is shared and atomic because the watchdog is a task of its own that may run on
  // another thread.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto watchdog = concurrency::spawnDetached([channel, limit, timedOut]() -> concurrency::Task<void> {
    auto sleeping = concurrency::UptimeClock::sleep(limit);
    co_await std::move(sleeping); // a cancelled sleep ends the watchdog here
    // Set before the channel is closed, so the flag is already true when the request fails because
    // of the closing.
    timedOut->store(true);
    // Closing fails the waiting request with `closed`.
    auto closing = discard(channel);
    co_await std::move(closing);
  });

  // A failure is held back until the watchdog has been stopped; thrown at once, it would leave the
  // watchdog to close the channel later.
  std::exception_ptr failure;
  std::optional<ZVChannel::Reply> reply;
  try {
    auto processing = process(channel, std::move(request));
    reply.emplace(co_await std::move(processing));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancelling alone is not enough: the watchdog may be past its sleep. Waiting for its end makes
  // the flag final before it is read.
  watchdog.cancel();
  try {
    auto ended = watchdog.value();
    co_await std::move(ended);
  } catch (...) {
    // Cancelled before the limit: the usual end.
  }
  // The flag outranks both failure and reply. Even a reply that arrived just in time is given up,
  // because the watchdog has closed the channel by then.
  if (timedOut->load()) throw fskit::fs_errorForPOSIXError(ETIMEDOUT);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*reply);
}

// Offers protocol 7.19 and a set of features, then records what the file system answered. A
// feature counts only if its bit comes back; otherwise the member keeps its earlier value.
concurrency::Task<void> Volume::initialize(std::shared_ptr<ZVChannel::Channel> channel) {
  ZVChannel::Request request(FUSE_INIT, 0, 0, 0, 0,
                             ZVChannel::Request::Part::managed<fuse_init_in>([](fuse_init_in& in) {
                               in.major = 7;
                               in.minor = 19;
                               in.max_readahead = 16777216;
                               in.flags = INIT_EXTENDED_ACCESS | (1u << 24) | (1u << 25) | (1u << 26) |
                                          INIT_CASE_INSENSITIVE | INIT_VOLUME_RENAME;
                             }));
  auto processing = processBounded(std::move(channel), std::move(request), settings_.replyTimeout);
  ZVChannel::Reply reply = co_await std::move(processing);
  fuse_init_out out = reply.consume<fuse_init_out>();
  // An answer of 7.18 is refused, while 7.19 and 8.0 pass.
  if (out.major < 7 || (out.major == 7 && out.minor < 19))
    throw VolumeError::unsupportedBinaryInterface({out.major, out.minor});
  if ((out.flags & INIT_CASE_INSENSITIVE) == INIT_CASE_INSENSITIVE)
    capabilities_.caseFormat = fskit::FSVolumeCaseFormat::insensitiveCasePreserving;
  if ((out.flags & INIT_VOLUME_RENAME) == INIT_VOLUME_RENAME) volumeRenameInhibited_ = false;
  if ((out.flags & INIT_EXTENDED_ACCESS) == INIT_EXTENDED_ACCESS) extendedAccessInhibited_ = false;
  // A file system may size its buffers by the max_write it answered: no WRITE may be larger.
  // 0 states no limit.
  if (out.max_write > 0) writeSize_ = std::min<std::int64_t>(out.max_write, kIOSize);
}

// Refreshes the statistics without a time limit, unlike the set-up, which passes its reply
// timeout.
concurrency::Task<void> Volume::updateVolumeStatistics() {
  auto updating = updateVolumeStatistics(std::chrono::nanoseconds::zero());
  co_await std::move(updating);
}

concurrency::Task<void> Volume::updateVolumeStatistics(std::chrono::nanoseconds limit) {
  // Takes the volume's current channel, so one must have been set before the call.
  auto current = requireChannel();
  auto processing = processBounded(std::move(current), ZVChannel::Request::statfs(), limit);
  std::optional<ZVChannel::Reply> reply(co_await std::move(processing));
  fuse_statfs_out out = reply->consume<fuse_statfs_out>();
  auto statistics = std::make_shared<fskit::FSStatFSResult>("orvelfs");
  statistics->fileSystemSubType = 0;
  // STATFS counts blocks in units of `frsize`, so that is the block size, and `bsize` is the
  // preferred transfer size. With an `frsize` of 4096, 1000 blocks are 4,096,000 bytes.
  statistics->blockSize = out.st.frsize;
  statistics->ioSize = out.st.bsize;
  statistics->totalBlocks = out.st.blocks;
  statistics->availableBlocks = out.st.bavail;
  statistics->freeBlocks = out.st.bfree;
  statistics->totalFiles = out.st.files;
  statistics->freeFiles = out.st.ffree;
  // The road carries names of up to NAME_MAX bytes; a file system may take fewer.
  std::uint32_t nameLimit = out.st.namelen;
  // A limit of 143 is kept as it is; 0, or anything from NAME_MAX up, gives NAME_MAX.
  setMaximumNameLength(nameLimit > 0 && nameLimit < NAME_MAX ? nameLimit : NAME_MAX);
  // The result is filled in completely before its pointer is stored under the lock, so a reader
  // that takes the lock never finds it half written.
  shared_.withLock([&](Shared& shared) { shared.cachedVolumeStatistics = std::move(statistics); });
}

} // namespace ZVFSModule
