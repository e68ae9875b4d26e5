/*
 * Loads and activates a volume in process for the tests, with a mounting broker reachable only
 * through a temporary service directory. The fixture's load hands the broker a socket and then has
 * the host load and activate the volume. When the volume's advertisement reaches the broker, its
 * handler replies to the advertised endpoint with a mount message carrying that socket. The
 * pending socket is shared by the test and the handler, so a lock guards it.
 */
#include "VolumeFixture.h"

#include "Common/XPCProtocol/AdvertiseVolume.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCMessageRouter.h"

#include "xpc/PeerVerifier.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace ZVFSModule::testing {

namespace {

namespace MountVolume = ZVXPC::XPCProtocol::MountVolume;
namespace AdvertiseVolume = ZVXPC::XPCProtocol::AdvertiseVolume;

const std::string kRequirement = "identifier \"io.zelvoxa.variant.orvelfs.app\"";
const std::string kIdentifier = "5D1C07A2-93F4-4B6E-8A21-0C3E7B9D4F10";

// Vouches for every peer as the host application.
class TrustingVerifier final : public xpc::PeerVerifier {
public:
  xpc::PeerVerdict identify(const xpc::PeerProcess&) const override {
    // The identifier repeats the one in kRequirement, which the broker's server is given, so the
    // two must change together.
    return {"", xpc::CodeIdentity{"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}, ""};
  }
};

} // namespace

MountingBroker::MountingBroker(const std::string& service, const xpc::Environment& environment)
    : environment_(environment) {
  auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
  router->registerPath(AdvertiseVolume::path, [this](AdvertiseVolume::Message message) -> concurrency::Task<void> {
    int socket = -1;
    {
      // Taking the socket out leaves -1, so one socket serves one advertisement and the destructor
      // won't close a descriptor that has been passed on. The block ends the lock before the
      // coroutine can suspend.
      std::lock_guard guard(lock_);
      socket = std::exchange(socket_, -1);
    }
    auto client = ZVXPC::XPCClient::anonymous(message.endpoint.wrappedValue, environment_);
    MountVolume::Message mount{MountVolume::MountOptions{}, {ZVXPC::FileDescriptor(socket)}};
    auto sending = client->send(MountVolume::path, std::move(mount));
    auto result = co_await std::move(sending);
    if (!result.isSuccess()) ADD_FAILURE() << "the volume refused its socket";
  });
  server_ = ZVXPC::XPCServer::machService(service, kRequirement, router, environment);
  server_->activate();
}

MountingBroker::~MountingBroker() {
  // The handler captures this, so the server is cancelled before the state it uses goes away.
  server_->cancel();
  std::lock_guard guard(lock_);
  if (socket_ >= 0) ::close(socket_);
}

void MountingBroker::setSocket(int socket) {
  std::lock_guard guard(lock_);
  // A socket still held here was never claimed by an advertisement, so replacing it would
  // otherwise leak it.
  if (socket_ >= 0) ::close(socket_);
  socket_ = socket;
}

VolumeFixture::VolumeFixture() {
  // mkdtemp writes the final name over the X characters in place, so directory_ can only be set
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "fsmodule-ops-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  environment_.machServiceDirectory = directory_;
  environment_.machServiceOwner = ::getuid();
  environment_.peerVerifier = std::make_shared<TrustingVerifier>();
  // The broker copies the environment, so every field must be set by now.
  broker_.emplace("test.zvbroker", environment_);
}

VolumeFixture::~VolumeFixture() {
  // fsVolume_ is set before activation, so this also runs when activation failed.
  if (fsVolume_ && !deactivated_) deactivate();
  host_.reset();
  broker_.reset();
  // With an error code remove_all doesn't report failures by throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void VolumeFixture::load(int socket) {
  FileSystem::Settings settings;
  settings.volume.environment = environment_;
  settings.volume.brokerService = "test.zvbroker";
  settings.volume.daemonService = "test.zvdaemon";
  host_ = std::make_unique<fskit::InProcessHost>(std::make_shared<FileSystem>(settings));
  // The socket must be in place before the host starts loading, or the handler could answer an
  // advertisement with -1.
  broker_->setSocket(socket);
  auto url = fskit::URL::parse("orvelfs://" + kIdentifier + "/volume");
  // A failed ASSERT only returns from load; the calling test goes on with root_ still null.
  ASSERT_TRUE(url);
  auto loaded = host_->load(std::make_shared<fskit::FSGenericURLResource>(*url));
  ASSERT_TRUE(loaded.ok()) << loaded.error->description();
  fsVolume_ = loaded.value();
  volume_ = std::dynamic_pointer_cast<Volume>(fsVolume_);
  ASSERT_TRUE(volume_);
  auto activated = host_->activate(fsVolume_);
  ASSERT_TRUE(activated.ok()) << activated.error->description();
  root_ = activated.value();
}

void VolumeFixture::deactivate() {
  // Set before the attempt, so a failed deactivation isn't repeated by the destructor.
  deactivated_ = true;
  auto outcome = host_->deactivate(fsVolume_);
  EXPECT_TRUE(outcome.ok()) << outcome.error->description();
}

} // namespace ZVFSModule::testing
