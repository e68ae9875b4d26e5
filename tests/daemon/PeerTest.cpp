#include "DaemonTestSupport.h"

#include "../launchd/TestIdentities.h"

#include "ZVXPC/URL.h"

#include <gtest/gtest.h>

namespace daemontest {
namespace {

namespace fs = std::filesystem;

// The daemon judges its peers through the identity registry: only the installer, the host
// application and both builds of the module of the team are answered.
TEST(DaemonPeer, OnlyRegisteredProgramsOfTheTeamAreAnswered) {
  RuntimeRoot root;
  launchtest::TestIdentities identities(root.path() / "identities");
  ServedDaemon daemon(root, "/nonexistent/hdiutil", identities.environment(root.mach()));
  auto request = [&] {
    return daemon.send(Protocol::CreateMountPoint::path,
                       Protocol::CreateMountPoint::Message{ZVXPC::URL::fileURL("/private/tmp/x"), 501, 20});
  };

  // Not registered at all: refused before any handler runs, so nothing is answered.
  EXPECT_THROW(request(), ZVXPC::XPCClient::ConnectionError);

  struct Case {
    std::string identifier;
    std::string team;
    bool answered;
  } cases[] = {
      {"zvinstaller", "K9WQ2ZR7HD", true},
      {"io.zelvoxa.variant.orvelfs.app", "K9WQ2ZR7HD", true},
      {"zvfsmodule", "K9WQ2ZR7HD", true},
      {"zvfsmodule-local", "K9WQ2ZR7HD", true},
      {"zvdaemon", "K9WQ2ZR7HD", false},
      {"zvinstaller", "OTHERTEAM1", false},
  };
  for (const auto& c : cases) {
    identities.registerSelf(c.identifier, c.team);
    if (c.answered) {
      auto answer = request();
      ASSERT_TRUE(answer.isFailure()) << c.identifier;
      EXPECT_EQ(answer.error(), Protocol::CreateMountPoint::Error::unsupportedMountPoint) << c.identifier;
    } else {
      EXPECT_THROW(request(), ZVXPC::XPCClient::ConnectionError) << c.identifier << " of " << c.team;
    }
  }
}

} // namespace
} // namespace daemontest
