/*
 * Runs clients and servers in separate processes, so that messages, endpoints and descriptors
 * really cross a process boundary. The fixture starts a child with a mode, a temporary directory
 * and a service name, and its clients look up the same name in an environment made from the same
 * directory. A child has to report that it is ready before a client sends to it. One test also
 * runs a server of its own, which the child calls back.
 */
#include "TestSupport.h"

#include "Common/FSModuleParameters.h"
#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/MountVolume.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCServer.h"

#include "concurrency/BlockOn.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

namespace ZVXPC {
namespace {

namespace Protocol = XPCProtocol;

class XPCProcessTest : public ::testing::Test {
protected:
  // Blocks until the child prints "ready", so a client created afterwards finds the service
  // registered. The caller has to keep the returned pointer for as long as it needs the child.
  std::unique_ptr<test::ChildProcess> start(const char* executable, const char* mode) {
    auto child = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{executable, mode, directory_.path().string(), "io.zelvoxa.test.service"});
    EXPECT_EQ(child->readLine(), "ready");
    return child;
  }
  std::unique_ptr<XPCClient> client() { return XPCClient::machService("io.zelvoxa.test.service", environment_); }

  // Has to stay above environment_, which is initialized from its path: members are built in the
  // order of declaration.
  test::TemporaryDirectory directory_;
  xpc::Environment environment_ = test::environment(directory_.path());
};

TEST_F(XPCProcessTest, VersionAnswersTheEmbeddedBundleVersion) {
  // Held in a variable, though it is not used again, so that the child object lives until the test
  // ends.
  auto four = start(ZVXPC_TEST_SERVICE, "version");
  auto answer = concurrency::blockOn(client()->send(Protocol::Version::path));
  ASSERT_TRUE(answer.isSuccess());
  EXPECT_EQ(answer.get(), 4);
}

TEST_F(XPCProcessTest, VersionThatIsNoIntegerFailsTheLookup) {
  auto other = start(ZVXPC_TEST_SERVICE_V1, "version");
  auto answer = concurrency::blockOn(client()->send(Protocol::Version::path));
  // The lookup error is declared by the path, so it arrives as a failed result and not as an
  // exception.
  ASSERT_TRUE(answer.isFailure());
  EXPECT_EQ(answer.error(), Protocol::Version::Error::bundleVersionLookupFailed);
}

TEST_F(XPCProcessTest, EndpointAndDescriptorCrossTwoProcesses) {
  // The handler holds this by reference, and it can be set only once, so the test expects a single
  // mount message.
  std::promise<Protocol::MountVolume::Message> mounted;
  auto router = std::make_shared<XPCMessageRouter>();
  router->registerPath(Protocol::MountVolume::path, [&mounted](Protocol::MountVolume::Message message) -> concurrency::Task<void> {
    mounted.set_value(std::move(message));
    co_return;
  });
  // The child is handed this server's endpoint, connects back to it and sends the mount message
  // with a socket inside. The server is active before its endpoint is given away.
  auto server = XPCServer::anonymous(ZVCommon::FSModuleParameters::peerCodeSigningRequirements(), router, environment_);
  server->activate();

  auto mounter = start(ZVXPC_TEST_SERVICE, "mounter");
  auto identifier = *UUID::parse("6F1A2B3C-4D5E-4F60-8172-839405A6B7C8");
  Protocol::AdvertiseVolume::Message advertisement{identifier, XPCObjectWrapper{server->endpoint()}, std::nullopt};
  auto answer = concurrency::blockOn(client()->send(Protocol::AdvertiseVolume::path, std::move(advertisement)));
  EXPECT_TRUE(answer.isSuccess());

  auto future = mounted.get_future();
  // The mount arrives on a separate connection, so the answer to the advertisement does not prove
  // it came. The time limit turns a lost message into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto message = future.get();
  EXPECT_EQ(message.mountOptions.flags.rawValue, 0x5);
  EXPECT_EQ(message.mountOptions.volumeName, "Test Volume");

  // The text form of a UUID has 36 characters. A stream socket may deliver them in pieces, so the
  // loop continues at the offset reached so far; a closed socket (0) or an error (-1) ends the
  // test.
  std::string received(36, '\0');
  std::size_t got = 0;
  while (got < received.size()) {
    auto count = ::recv(message.socket.wrappedValue.rawValue(), received.data() + got, received.size() - got, 0);
    ASSERT_GT(count, 0);
    got += static_cast<std::size_t>(count);
  }
  EXPECT_EQ(received, identifier.uuidString());
  server->cancel();
}

TEST_F(XPCProcessTest, ServiceLoopServesItsHostsConnections) {
  // No child is started by hand here: the client gets a directory and a file name. For a path such
  // as "/a/b.xpc" these would be "/a" and "b.xpc". The environment is a copy, so the fixture's own
  // stays unchanged.
  auto environment = environment_;
  environment.xpcServiceDirectory = std::filesystem::path(ZVXPC_TEST_XPC_SERVICE).parent_path();
  const auto name = std::filesystem::path(ZVXPC_TEST_XPC_SERVICE).filename().string();
  auto identifier = *UUID::parse("6F1A2B3C-4D5E-4F60-8172-839405A6B7C8");

  auto reply = concurrency::blockOn(XPCClient::xpcService(name, environment)->send(Protocol::ActivateDevice::path,
                                                                                   Protocol::ActivateDevice::Message{identifier}));
  ASSERT_TRUE(reply.isSuccess());
  // The service answers with the identifier it was sent, which shows that the request's content
  // arrived.
  EXPECT_EQ(reply.get().bsdName, identifier.uuidString());

  // A second client and connection: a default message draws the declared error from the service.
  auto failed = concurrency::blockOn(
      XPCClient::xpcService(name, environment)->send(Protocol::ActivateDevice::path, Protocol::ActivateDevice::Message{}));
  ASSERT_TRUE(failed.isFailure());
  EXPECT_EQ(failed.error(), Protocol::ActivateDevice::Error::initializingDeviceFailed);
}

} // namespace
} // namespace ZVXPC
