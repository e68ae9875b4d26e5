// A launch service's server against a local user who floods it, as root: the attacking
// user's connections are bounded and other users are served.
#include "../xpc/TestSupport.h"
#include "TestSupport.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCServer.h"

#include "concurrency/BlockOn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ZVXPC {
namespace {

using namespace std::chrono_literals;
using concurrency::Task;
using xpctest::openDescriptorCount;

// Payload of the echo path. codingFields pairs each wire key with the member it fills, so the
// generic coders need no hand-written encode or decode.
struct Text {
  std::string text;
  static constexpr auto codingFields() { return std::tuple{field("text", &Text::text)}; }
};

// The type arguments set the handler shape used below: Text in and out goes with a handler taking
// and returning Text, Nothing with one that takes no argument and returns Task<void>.
const XPCPath<Text, Text, Never> echoPath{"test/echo"};
const XPCPath<Nothing, Nothing, Never> pingPath{"test/ping"};

TEST(LaunchServiceAdmission, TenThousandOneWayConnectionsLeaveOtherUsersServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the attack as another user";
  xpctest::TestAccount attacker{xpctest::TestAccount::Kind::user, "ow"};
  ASSERT_TRUE(attacker.valid());
  // The directory gets mode 0755 because the flood runs under another account and must be able to
  // traverse it to the mach path inside.
  test::TemporaryDirectory directory;
  ::chmod(directory.path().c_str(), 0755);
  auto environment = test::environment(directory.path() / "mach");
  // Shared ownership lets the ping handler hold the counter itself, and the atomic allows handler
  // and test to touch it from different threads.
  auto notified = std::make_shared<std::atomic<int>>(0);
  auto router = std::make_shared<XPCMessageRouter>();
  router->registerPath(echoPath, [](Text message) -> Task<Text> { co_return message; });
  router->registerPath(pingPath, [notified]() -> Task<void> {
    ++*notified;
    co_return;
  });
  auto server = XPCServer::machService("test.flood", "identifier \"io.zelvoxa.variant.orvelfs.app\"", router,
                                       environment);
  server->activate();
  // Every call builds a new client, so each check proves that a fresh connection is admitted, not
  // that an old one survives.
  auto served = [&] {
    auto reply = concurrency::blockOn(XPCClient::machService("test.flood", environment)->send(echoPath, Text{"hi"}));
    return reply.isSuccess() && reply.get().text == "hi";
  };
  // Runs before the baseline count, so descriptors that a first request opens and keeps are not
  // blamed on the flood.
  ASSERT_TRUE(served());
  const int before = openDescriptorCount();

  // Each message wants no reply; the attacker keeps its end of every connection.
  xpctest::Child flood({XPC_TEST_PEER, "one-way-flood", (directory.path() / "mach").string(), "test.flood",
                        "test/ping", "10000"},
                       xpctest::Launch{attacker.credentials(), {}, {}, 11000});
  const std::string sent = flood.readLine();
  ASSERT_EQ(flood.readLine(), "ready") << sent;
  // Waits up to 100 × 50 ms = 5 s for a first ping. Without one, the descriptor bound below would
  // hold trivially.
  for (int i = 0; i < 100 && *notified == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(*notified, 0) << sent;
  EXPECT_TRUE(served()) << "another user is served while the attacker holds its ends";
  // The server closed its side of each connection once the message was handled.
  bool bounded = false;
  // Closing lags behind handling, so the count is polled for up to 5 s and passes as soon as
  // growth drops under 64.
  for (int i = 0; i < 100 && !bounded; ++i) {
    bounded = openDescriptorCount() - before < 64;
    if (!bounded) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(bounded) << openDescriptorCount() - before << " descriptors more than before the attack";
  flood.kill();
  EXPECT_TRUE(served());
  server->cancel();
}

} // namespace
} // namespace ZVXPC
