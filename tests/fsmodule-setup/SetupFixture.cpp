/*
 * Builds the private world in which the tests load a volume: a FUSE peer at the far end of the
 * volume's socket, a broker and a daemon reached over XPC, and a temporary directory for their
 * services. SetupTest::load hands the peer's socket to the broker and then asks the host to load a
 * resource. The advertisement that follows makes the broker send that socket to the volume, whose
 * requests FusePeer::answer then serves. Requests and messages are recorded before they are
 * answered, so a test that has seen an answer also finds what caused it.
 */
#include "SetupFixture.h"

#include "concurrency/Task.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace ZVFSModule::testing {

namespace {
// Who the stand-ins let in; the trusting verifier vouches for everyone.
const std::string kRequirement = "identifier \"io.zelvoxa.variant.orvelfs.app\"";
} // namespace

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fsmodule-setup-XXXXXX").string();
  // mkdtemp writes the real name over the six X's in place, so the pattern must be modifiable and
  // is a usable path only after the call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

FusePeer::FusePeer(Script script)
    : script_(script), setVolumeNameError_(script.setVolumeNameError), fsyncError_(script.fsyncError) {
  peer_.serve([this](ChannelPeer& peer, const ChannelPeer::ReceivedRequest& request) { answer(peer, request); });
}

// A STATFS held in answer() would wait for ever, so the hold is lifted before the peer is stopped.
// The stop happens here because requests_ is declared after peer_ and is therefore destroyed
// before it.
FusePeer::~FusePeer() {
  releaseStatistics();
  peer_.stop();
}

void FusePeer::holdStatistics() {
  std::lock_guard guard(holdLock_);
  statisticsHeld_ = true;
}

void FusePeer::releaseStatistics() {
  std::lock_guard guard(holdLock_);
  statisticsHeld_ = false;
  holdChanged_.notify_all();
}

void FusePeer::answer(ChannelPeer& peer, const ChannelPeer::ReceivedRequest& request) {
  requests_.add(request);
  std::uint64_t unique = request.header.unique;
  switch (request.header.opcode) {
  case FUSE_INIT: {
    if (!script_.answerInit) return;
    fuse_init_out out{};
    out.major = script_.major;
    out.minor = script_.minor;
    out.max_readahead = 1 << 20;
    out.flags = script_.initFlags;
    peer.replyRecord(unique, out);
    return;
  }
  case FUSE_STATFS: {
    {
      // The lock lasts only for the wait; the reply goes out without it.
      std::unique_lock guard(holdLock_);
      holdChanged_.wait(guard, [&] { return !statisticsHeld_; });
    }
    fuse_statfs_out out{};
    out.st = script_.statfs;
    peer.replyRecord(unique, out);
    return;
  }
  case FUSE_DESTROY:
    if (script_.answerDestroy) peer.reply(unique, 0);
    return;
  case FUSE_SETVOLNAME: peer.reply(unique, setVolumeNameError_.load()); return;
  case FUSE_FSYNC:
  case FUSE_FSYNCDIR: peer.reply(unique, fsyncError_.load()); return;
  default: peer.reply(unique, -ENOSYS); return;
  }
}

std::vector<std::uint32_t> FusePeer::opcodes() const {
  std::vector<std::uint32_t> codes;
  for (const auto& request : const_cast<FusePeer*>(this)->requests_.values())
    codes.push_back(request.header.opcode);
  return codes;
}

bool FusePeer::waitForEndOfStream() {
  peer_.stop();
  return peer_.waitForEndOfStream();
}

BrokerStandIn::BrokerStandIn(const std::string& service, const xpc::Environment& environment)
    : environment_(environment) {
  auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
  // The message is taken by value, so it lives in the coroutine's frame and can still be used
  // around the co_await.
  router->registerPath(AdvertiseVolume::path, [this](AdvertiseVolume::Message message) -> concurrency::Task<void> {
    advertisements_.add({message.identifier, message.endpoint.wrappedValue});
    Mode mode = mode_.load();
    if (mode == Mode::refuse) throw AdvertiseVolume::Error::advertisingVolumeFailed;
    if (mode == Mode::mount) {
      int socket = -1;
      MountVolume::MountOptions options;
      {
        std::lock_guard guard(lock_);
        // Leaves -1 behind, so neither setMount nor the destructor closes a socket that has been
        // passed on. The inner scope also drops the lock before the co_await, so a suspended
        // handler does not hold it.
        socket = std::exchange(socket_, -1);
        options = options_;
      }
      auto client = ZVXPC::XPCClient::anonymous(message.endpoint.wrappedValue, environment_);
      MountVolume::Message mount{options, {ZVXPC::FileDescriptor(socket)}};
      auto sending = client->send(MountVolume::path, std::move(mount));
      auto result = co_await std::move(sending);
      if (!result.isSuccess()) ADD_FAILURE() << "the volume refused its first socket";
    }
  });
  server_ = ZVXPC::XPCServer::machService(service, kRequirement, router, environment);
  server_->activate();
}

BrokerStandIn::~BrokerStandIn() {
  server_->cancel();
  std::lock_guard guard(lock_);
  if (socket_ >= 0) ::close(socket_);
}

void BrokerStandIn::setMount(int socket, MountVolume::MountOptions options) {
  std::lock_guard guard(lock_);
  // A socket that no mount took is still here. After a load that failed before advertising, for
  // example, the next load comes through this line and closes the old one.
  if (socket_ >= 0) ::close(socket_);
  socket_ = socket;
  options_ = std::move(options);
}

DaemonStandIn::DaemonStandIn(const std::string& service, const xpc::Environment& environment) {
  auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
  router->registerPath(DeactivateDevice::path, [this](DeactivateDevice::Message message) -> concurrency::Task<void> {
    deactivated_.add(message.bsdName);
    if (error_) throw *error_;
    // Makes the lambda a coroutine; without it nothing would produce the Task that it promises to
    // return.
    co_return;
  });
  server_ = ZVXPC::XPCServer::machService(service, kRequirement, router, environment);
  server_->activate();
}

DaemonStandIn::~DaemonStandIn() { server_->cancel(); }

namespace {
xpc::Environment privateEnvironment(const std::filesystem::path& directory) {
  xpc::Environment environment;
  environment.machServiceDirectory = directory;
  environment.machServiceOwner = ::getuid();
  environment.peerVerifier = std::make_shared<TrustingVerifier>();
  return environment;
}
} // namespace

// Relies on the declaration order: the directory exists before the environment that names it, and
// the environment before the two servers. Destruction runs backwards, so both servers are
// cancelled before the directory is removed.
SetupTest::SetupTest()
    : environment_(privateEnvironment(directory_.path())), broker_("test.zvbroker", environment_),
      daemon_("test.zvdaemon", environment_) {}

FileSystem::Settings SetupTest::settings(FileSystem::Build build) const {
  FileSystem::Settings settings;
  settings.build = build;
  settings.volume.environment = environment_;
  settings.volume.brokerService = "test.zvbroker";
  settings.volume.daemonService = "test.zvdaemon";
  // The limits are copied now, so a test that wants shorter ones sets the members before it calls
  // fileSystem().
  settings.volume.mountMessageTimeout = mountMessageTimeout_;
  settings.volume.replyTimeout = replyTimeout_;
  settings.volume.destroyTimeout = destroyTimeout_;
  return settings;
}

std::shared_ptr<fskit::FSGenericURLResource> SetupTest::urlResource(const std::string& host) {
  auto url = fskit::URL::parse("orvelfs://" + host + "/volume");
  if (!url) throw std::runtime_error("bad URL");
  return std::make_shared<fskit::FSGenericURLResource>(*url);
}

fskit::Outcome<fskit::FSVolumeRef> SetupTest::load(fskit::InProcessHost& host, fskit::FSResourceRef resource,
                                                   FusePeer& peer, std::optional<std::string> volumeName) {
  MountVolume::MountOptions options;
  options.flags.rawValue = -5; // carried unread
  options.volumeName = std::move(volumeName);
  // Must come before host.load, during which the broker looks for the socket. The peer gives its
  // module end away once, so each load needs a peer of its own.
  broker_.setMount(peer.takeModuleSocket(), options);
  return host.load(std::move(resource));
}

} // namespace ZVFSModule::testing
