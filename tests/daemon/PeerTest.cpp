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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes groups and set-group-ID files";
  RuntimeRoot root;
  launchtest::TestIdentities identities(root.path());
  ServedDaemon daemon(root, "/nonexistent/hdiutil", identities.environment(root.mach()));
  auto request = [&](const fs::path& client) {
    return launchtest::runProgram({client.string(), "create-mount-point", root.mach().string(), kService});
  };
  const std::string refused =
      "error " + std::to_string(static_cast<int>(Protocol::CreateMountPoint::Error::unsupportedMountPoint));

  // Not registered at all: refused before any handler runs, so nothing is answered.
  auto unregistered = request(SERVICE_TEST_CLIENT);
  EXPECT_EQ(unregistered.status, 3) << unregistered.output;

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
    auto answer = request(identities.install(SERVICE_TEST_CLIENT, c.identifier, c.team));
    if (c.answered) {
      // Answered by the handler, which refuses the mount point.
      EXPECT_EQ(answer.status, 1) << c.identifier << ": " << answer.output;
      EXPECT_NE(answer.output.find(refused), std::string::npos) << c.identifier << ": " << answer.output;
    } else {
      EXPECT_EQ(answer.status, 3) << c.identifier << " of " << c.team << ": " << answer.output;
    }
  }
}

} // namespace
} // namespace daemontest
