/*
 * Exercises the broker service end to end: advertisers and discoverers send requests to a server
 * running in this process, and discovered endpoints are called to see which volume they reach. The
 * fixture owns a private service directory, the server and the volume listeners. Requests run as
 * spawned tasks, so one side can be left waiting while the other starts. Tests fix the order of
 * the two sides by polling the broker's waiting count or the captured log. One test calls the
 * handlers directly so that it can choose the user behind each request.
 */
#include "ZVBroker/BrokerService.h"
#include "ZVBroker/PeerWatchingServer.h"

#include "Common/LaunchServiceParameters.h"
#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/DiscoverVolume.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCPeer.h"
#include "ZVXPC/XPCServer.h"

#include "concurrency/BlockOn.h"
#include "concurrency/Spawn.h"
#include "log/CapturingLogSink.h"
#include "xpc/PeerVerifier.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ZVBroker {
namespace {

using namespace std::chrono_literals;
namespace Protocol = ZVXPC::XPCProtocol;
using ZVXPC::UUID;
using ZVXPC::XPCClient;

constexpr const char* kService = ZVCommon::LaunchServiceParameters::kBrokerMachService;
// Compared with whole log messages. If the logged wording changes, this must follow, or the test
// that expects no such line would pass without checking anything.
constexpr const char* kPeerLeft = "Peer left before its request was answered";

// Vouches for every peer as the file-system module of the team.
class ModuleVerifier final : public xpc::PeerVerifier {
public:
  xpc::PeerVerdict identify(const xpc::PeerProcess&) const override {
    return {"", xpc::CodeIdentity{"K9WQ2ZR7HD", "zvfsmodule", true}, ""};
  }
};

// The limit only bounds a failing test: the condition is checked before the clock, so success
// returns at once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Blocks the test's thread until the task ends. An exception from the task comes out here, which
// is what the EXPECT_THROW checks rely on.
template <class T> T awaitHandle(const concurrency::TaskHandle<T>& handle) {
  return concurrency::blockOn([handle]() -> concurrency::Task<T> { co_return co_await handle.value(); });
}

// The broker served in this process on a private service directory, as zvbroker serves it.
class BrokerServiceTest : public ::testing::Test {
protected:
  BrokerServiceTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zvbroker-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the pattern has to be a
    // writable string.
    directory_ = ::mkdtemp(pattern.data());
    environment_.machServiceDirectory = directory_;
    environment_.machServiceOwner = ::geteuid();
    environment_.peerVerifier = std::make_shared<ModuleVerifier>();
    auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
    // The routes are in place before the server is activated, so the first request already finds
    // its handler.
    service_.registerHandlers(*router);
    server_ = PeerWatchingServer::launchService(kService, ZVCommon::LaunchServiceParameters::peerCodeSigningRequirements(),
                                                router, environment_);
    server_->activate();
  }
  ~BrokerServiceTest() override {
    // The server stops first, then the volumes, and the directory goes last because the service
    // lives in it. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    server_->cancel();
    for (auto& volume : volumes_) volume->cancel();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // Each call makes a client of its own, so a test can cancel one session and leave the other
  // requests alone.
  std::shared_ptr<XPCClient> client() { return XPCClient::machService(kService, environment_); }

  // A volume's listener that answers "device/activate" with `answer`, so a test can tell
  // which listener an endpoint reaches.
  xpc::Object volume(std::string answer) {
    auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
    router->registerPath(Protocol::ActivateDevice::path,
                         [answer](Protocol::ActivateDevice::Message) -> concurrency::Task<Protocol::ActivateDevice::Reply> {
                           co_return Protocol::ActivateDevice::Reply{answer};
                         });
    auto server = ZVXPC::XPCServer::anonymous("identifier \"zvfsmodule\"", router, environment_);
    server->activate();
    // Held by the fixture so that the listener outlives this call and can be cancelled at
    // teardown; the caller receives only the endpoint.
    volumes_.push_back(server);
    return server->endpoint();
  }

  // Returns the name given to volume(), which identifies the listener behind the endpoint.
  std::string reach(const xpc::Object& endpoint) {
    auto reply = concurrency::blockOn(XPCClient::anonymous(endpoint, environment_)
                                          ->send(Protocol::ActivateDevice::path, Protocol::ActivateDevice::Message{}));
    return reply.get().bsdName;
  }

  // Spawned because the answer comes only once a discoverer takes the endpoint or the attempt
  // fails; waiting here would block the test before it could start the other side.
  auto advertise(UUID identifier, xpc::Object endpoint) {
    return concurrency::spawn([client = client(), identifier, endpoint]() {
      return client->send(Protocol::AdvertiseVolume::path,
                          Protocol::AdvertiseVolume::Message{identifier, ZVXPC::XPCObjectWrapper{endpoint}, std::nullopt});
    });
  }
  // A test passes its own sender when it needs to end that connection later.
  auto discover(UUID identifier, std::shared_ptr<XPCClient> sender = nullptr) {
    if (!sender) sender = client();
    return concurrency::spawn([sender, identifier]() {
      return sender->send(Protocol::DiscoverVolume::path, Protocol::DiscoverVolume::Message{identifier});
    });
  }

  // Counts exact matches of the whole message, so a result of one also shows that the request was
  // logged only once.
  std::size_t logged(const std::string& line) {
    auto messages = capture_.messages("broker");
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), line));
  }

  // Members are destroyed in reverse order, so the capture outlives the service and the server,
  // and the service outlives the server that routes requests to it.
  oslog::ScopedLogCapture capture_;
  std::filesystem::path directory_;
  xpc::Environment environment_;
  BrokerService service_;
  std::shared_ptr<PeerWatchingServer> server_;
  std::vector<std::shared_ptr<ZVXPC::XPCServer>> volumes_;
  // The same identifier in both forms. Log lines are compared with the text, so the two must
  // change together.
  const UUID identifier_ = *UUID::parse("6F1A2B3C-4D5E-4F60-8172-839405A6B7C8");
  const std::string text_ = "6F1A2B3C-4D5E-4F60-8172-839405A6B7C8";
};

TEST_F(BrokerServiceTest, ADiscovererTwoSecondsLaterGetsAConnectableEndpoint) {
  auto advertiser = advertise(identifier_, volume("volume one"));
  ASSERT_TRUE(eventually([&] { return logged("Advertise volume " + text_) == 1; }));
  // Two seconds is well inside the ten that an advertiser waits, so it must still be pending
  // afterwards.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(advertiser.isDone());

  auto reply = awaitHandle(discover(identifier_));
  ASSERT_TRUE(reply.isSuccess());
  EXPECT_EQ(reply.get().endpoint.wrappedValue.type(), xpc::Type::endpoint);
  // The type alone would not show that the endpoint works; a call through it does.
  EXPECT_EQ(reach(reply.get().endpoint.wrappedValue), "volume one");
  EXPECT_TRUE(awaitHandle(advertiser).isSuccess());
  EXPECT_EQ(logged("Discover volume " + text_), 1u);
}

TEST_F(BrokerServiceTest, ASecondAdvertiserFailsTheFirst) {
  auto first = advertise(identifier_, volume("first"));
  // Registered, not only logged: the second must come after it.
  ASSERT_TRUE(eventually([&] { return service_.broker().waitingCount() == 1; }));
  auto second = advertise(identifier_, volume("second"));

  // The first advertiser fails as soon as it is replaced, before any discoverer exists. The client
  // sees only the general failure; the log line is what tells an override from a timeout.
  auto failed = awaitHandle(first);
  ASSERT_TRUE(failed.isFailure());
  EXPECT_EQ(failed.error(), Protocol::AdvertiseVolume::Error::advertisingVolumeFailed);
  EXPECT_TRUE(capture_.contains("broker", oslog::Level::error,
                                "Failed to advertise volume " + text_ + ": Broker.Error.overridden"));

  auto reply = awaitHandle(discover(identifier_));
  ASSERT_TRUE(reply.isSuccess());
  EXPECT_EQ(reach(reply.get().endpoint.wrappedValue), "second");
  EXPECT_TRUE(awaitHandle(second).isSuccess());
}

TEST_F(BrokerServiceTest, AnAdvertiserWithoutDiscovererFailsAfterTenSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto answer = awaitHandle(advertise(identifier_, volume("alone")));
  // The bound leaves 100 ms of slack below ten seconds. There is no upper bound, since a busy
  // machine may answer late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9900ms);
  ASSERT_TRUE(answer.isFailure());
  EXPECT_EQ(answer.error(), Protocol::AdvertiseVolume::Error::advertisingVolumeFailed);
  EXPECT_TRUE(capture_.contains("broker", oslog::Level::error,
                                "Failed to advertise volume " + text_ + ": Broker.Error.timeout"));
}

TEST_F(BrokerServiceTest, ADiscovererThatDisconnectsIsDropped) {
  auto leaving = client();
  auto gone = discover(identifier_, leaving);
  ASSERT_TRUE(eventually([&] { return logged("Discover volume " + text_) == 1; }));
  // Cancelling ends the request on the client's side at once, but the service learns of it
  // separately. The waiting count and the log are therefore polled rather than read once.
  leaving->session()->cancel();
  EXPECT_THROW(awaitHandle(gone), XPCClient::ConnectionError);
  ASSERT_TRUE(eventually([&] { return service_.broker().waitingCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return capture_.contains("xpc", oslog::Level::info, kPeerLeft); }));

  // The volume waits for a mounter that is still there, and that one gets it.
  auto advertiser = advertise(identifier_, volume("volume"));
  // A count of one shows that the advertiser registered and was not paired with the discoverer
  // that left.
  ASSERT_TRUE(eventually([&] { return service_.broker().waitingCount() == 1; }));
  EXPECT_FALSE(advertiser.isDone());
  auto reply = awaitHandle(discover(identifier_));
  ASSERT_TRUE(reply.isSuccess());
  EXPECT_EQ(reach(reply.get().endpoint.wrappedValue), "volume");
  EXPECT_TRUE(awaitHandle(advertiser).isSuccess());
}

TEST_F(BrokerServiceTest, AnsweredRequestsAreNotTakenForPeersThatLeft) {
  // Many quick answers: the server's own close may reach a connection before its request's
  // task has quite ended.
  for (std::uint8_t i = 0; i < 30; ++i) {
    // The loop index is the first byte, so each of the 30 rounds uses a different identifier.
    UUID identifier(UUID::Bytes{i, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15});
    auto advertiser = advertise(identifier, volume("volume"));
    // Exactly one waiter also shows that the round before left no entry behind.
    ASSERT_TRUE(eventually([&] { return service_.broker().waitingCount() == 1; }));
    ASSERT_TRUE(awaitHandle(discover(identifier)).isSuccess());
    ASSERT_TRUE(awaitHandle(advertiser).isSuccess());
  }
  // The server closes every connection after answering; those ends come a moment later.
  std::this_thread::sleep_for(300ms);
  auto lines = capture_.messages("xpc");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kPeerLeft), 0);
}

// The handlers run for peers of the test's choosing, as the server runs them for the
// kernel-recorded peer of each request.
std::shared_ptr<const ZVXPC::XPCPeer> peerOf(uid_t uid) {
  auto peer = std::make_shared<ZVXPC::XPCPeer>();
  peer->uid = uid;
  return peer;
}

TEST_F(BrokerServiceTest, AVolumeIsHandedOnlyToAMountProgramOfItsUser) {
  // A service of its own, apart from the one behind the server. The stranger below is never
  // matched and ends only when its wait runs out, so a short limit keeps the test quick.
  BrokerService service(std::chrono::milliseconds(1500));
  auto endpoint = volume("hers");
  // These two lambdas hide the fixture's helpers of the same name. They call the handlers
  // directly, each with a bound peer, so failures arrive as exceptions and not as reply values.
  auto advertise = [&](uid_t advertiser, std::optional<std::uint32_t> requester) {
    return concurrency::spawn([&service, endpoint, advertiser, requester, this]() {
      return ZVXPC::XPCPeer::binding().withValue(peerOf(advertiser), [&service, endpoint, requester, this] {
        return service.advertise(Protocol::AdvertiseVolume::Message{identifier_, ZVXPC::XPCObjectWrapper{endpoint},
                                                                    requester});
      });
    });
  };
  auto discover = [&](uid_t discoverer) {
    return concurrency::spawn([&service, discoverer, this]() {
      return ZVXPC::XPCPeer::binding().withValue(peerOf(discoverer), [&service, this] {
        return service.discover(Protocol::DiscoverVolume::Message{identifier_});
      });
    });
  };

  // A module of user 4242's mount; another user, who knows the identifier, asks first.
  auto advertiser = advertise(0, 4242);
  ASSERT_TRUE(eventually([&] { return service.broker().waitingCount() == 1; }));
  auto stranger = discover(4343);
  // Both sides use the same identifier yet both keep waiting, so the identifier alone does not
  // make a pair.
  ASSERT_TRUE(eventually([&] { return service.broker().waitingCount() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(advertiser.isDone());
  EXPECT_FALSE(stranger.isDone());
  auto taken = awaitHandle(discover(4242));
  EXPECT_EQ(reach(taken.endpoint.wrappedValue), "hers");
  awaitHandle(advertiser);
  EXPECT_THROW(awaitHandle(stranger), Protocol::DiscoverVolume::Error);

  // Only root (the module) may say whose volume it is.
  auto claimed = advertise(4343, 4343);
  EXPECT_THROW(awaitHandle(claimed), Protocol::AdvertiseVolume::Error);
  EXPECT_EQ(service.broker().waitingCount(), 0u);
}

TEST_F(BrokerServiceTest, AnAdvertisementWithoutAnEndpointIsRefused) {
  // The message is well formed but wraps a string, so the refusal depends on the kind of object
  // inside.
  auto answer = awaitHandle(advertise(identifier_, xpc::Object::string("not an endpoint")));
  ASSERT_TRUE(answer.isFailure());
  EXPECT_EQ(answer.error(), Protocol::AdvertiseVolume::Error::advertisingVolumeFailed);
  EXPECT_EQ(service_.broker().waitingCount(), 0u);
}

} // namespace
} // namespace ZVBroker
