#pragma once

#include "TestSupport.h"

#include "xpc/Connection.h"
#include "xpc/IdentityRegistry.h"
#include "xpc/ProcessPeerVerifier.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

namespace xpctest {

inline const char* const kIdentityRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"K9WQ2ZR7HD\" and (identifier \"zvinstaller\" or "
    "identifier \"io.zelvoxa.variant.orvelfs.app\")";

// As root: an unprivileged user, an identity group, the test peer installed as the
// registered "zvinstaller" (set-group-ID to that group) and as an unregistered copy, a
// private registry and a private service root.
class IdentityFixture : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes users, groups and set-group-ID files";
    ASSERT_TRUE(user.valid()) << "cannot create " << user.name();
    ASSERT_TRUE(group.valid()) << "cannot create " << group.name();
    root = std::filesystem::canonical(directory.path());
    std::filesystem::create_directory(root / "bin");
    std::filesystem::permissions(root / "bin", std::filesystem::perms(0755));
    registered = root / "bin" / "peer";
    copy = root / "bin" / "copy";
    installExecutable(XPC_TEST_PEER, registered, group.gid());
    installExecutable(XPC_TEST_PEER, copy, std::nullopt);
    registry.add(registered, "K9WQ2ZR7HD", "zvinstaller", group.gid());
    environment.machServiceDirectory = root / "mach";
    environment.machServiceOwner = 0;
    environment.peerVerifier = std::make_shared<xpc::ProcessPeerVerifier>(registry);
    // Every refusal logged, so that each case can find its line.
    environment.refusalLogInterval = std::chrono::steady_clock::duration::zero();
  }
  void TearDown() override {
    if (listener) listener->cancel();
  }

  // Serves "test.identity" with the requirement: answers every request it lets through.
  void serve() {
    auto seen = served;
    listener = xpc::Connection::machServiceListener("test.identity", environment);
    listener->setPeerCodeSigningRequirement(kIdentityRequirement);
    listener->setEventHandler([seen](const xpc::Object& event) {
      auto peer = event.connectionValue();
      if (!peer) return;
      peer->setEventHandler([seen](const xpc::Object& message) {
        if (message.type() != xpc::Type::dictionary) return;
        ++*seen;
        auto reply = xpc::Object::createReply(message);
        if (reply) message.remoteConnection()->sendMessage(*reply);
      });
      peer->activate();
    });
    listener->activate();
  }

  // Arguments that make the test peer at `executable` call the service.
  std::vector<std::string> callArguments(const std::filesystem::path& executable) const {
    return {executable.string(), "call-mach", environment.machServiceDirectory.string(), "test.identity"};
  }
  // How `executable`, run by the unprivileged user, fares: 0 served, 3 refused.
  int callAsUser(const std::filesystem::path& executable, Launch launch = {}) {
    launch.user = user.credentials();
    Child client(callArguments(executable), std::move(launch));
    return client.wait();
  }

  TestAccount user{TestAccount::Kind::user, "u"};
  TestAccount group{TestAccount::Kind::group, "g"};
  TemporaryDirectory directory;
  std::filesystem::path root, registered, copy;
  xpc::IdentityRegistry registry{directory.path() / "identities", 0};
  xpc::Environment environment;
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  std::optional<xpc::Connection> listener;
};

} // namespace xpctest
