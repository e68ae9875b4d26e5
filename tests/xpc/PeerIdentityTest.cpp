#include "TestSupport.h"

#include "xpc/Connection.h"
#include "xpc/ProcessPeerVerifier.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

using xpc::Connection;
using xpc::Object;
using xpctest::Child;
using xpctest::Inbox;

namespace {

const std::string kPeer = XPC_TEST_PEER;
const char* kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"K9WQ2ZR7HD\" and (identifier \"zvinstaller\" or "
    "identifier \"io.zelvoxa.variant.orvelfs.app\")";

enum class PeerSetup { registered, wrongIdentifier, wrongTeam, unregisteredCopy, registryWritableByOthers, changedBinary };

} // namespace

namespace {

struct PeerRun {
  int exit = -1;
  int delivered = 0;
  Object firstEvent;
  bool refusalLogged = false;
};

// Serves "test.identity" with the requirement while `executable` sends it one request.
PeerRun runPeer(const xpc::Environment& environment, const std::filesystem::path& executable) {
  oslog::ScopedLogCapture log;
  // Owned by the handlers: the peer's last event may come after this run.
  struct Seen {
    std::atomic<int> delivered{0};
    Inbox<Object> events;
  };
  auto seen = std::make_shared<Seen>();
  Connection listener = Connection::machServiceListener("test.identity", environment);
  listener.setPeerCodeSigningRequirement(kRequirement);
  listener.setEventHandler([seen](const Object& event) {
    auto peer = event.connectionValue();
    if (!peer) return;
    peer->setEventHandler([seen](const Object& message) {
      seen->events.put(message);
      if (message.type() != xpc::Type::dictionary) return;
      ++seen->delivered;
      message.remoteConnection()->sendMessage(*Object::createReply(message));
    });
    peer->activate();
  });
  listener.activate();

  PeerRun run;
  Child peer({executable.string(), "call-mach", environment.machServiceDirectory.string(), "test.identity"});
  run.exit = peer.wait();
  if (seen->events.waitFor(1)) run.firstEvent = seen->events.values()[0];
  run.delivered = seen->delivered.load();
  const std::string expected = "Refused peer pid " + std::to_string(peer.pid()) + " (" + executable.string() + "): ";
  for (const auto& line : log.messages("xpc-runtime")) {
    if (line.rfind(expected, 0) == 0) run.refusalLogged = true;
  }
  listener.cancel();
  return run;
}

} // namespace

TEST(PeerIdentity, OnlyARegisteredPeerSatisfyingTheRequirementIsServed) {
  struct Case {
    const char* name;
    PeerSetup setup;
    bool served;
  } cases[] = {
      {"registered with the right identifier", PeerSetup::registered, true},
      {"registered with another identifier", PeerSetup::wrongIdentifier, false},
      {"registered with another team", PeerSetup::wrongTeam, false},
      {"unregistered copy of a registered binary", PeerSetup::unregisteredCopy, false},
      {"registry writable by others", PeerSetup::registryWritableByOthers, false},
      {"binary changed after registration", PeerSetup::changedBinary, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xpctest::TemporaryDirectory directory;
    const auto root = std::filesystem::canonical(directory.path());
    std::filesystem::create_directory(root / "bin");
    const auto installed = root / "bin" / "peer";
    std::filesystem::copy_file(kPeer, installed);
    std::filesystem::permissions(installed, std::filesystem::perms(0755));
    xpc::IdentityRegistry registry(root / "identities", ::getuid());
    const std::string team = c.setup == PeerSetup::wrongTeam ? "OTHERTEAM1" : "K9WQ2ZR7HD";
    const std::string identifier = c.setup == PeerSetup::wrongIdentifier ? "zvother" : "zvinstaller";
    registry.add(installed, team, identifier);

    xpc::Environment environment;
    environment.machServiceDirectory = root / "mach";
    environment.machServiceOwner = ::getuid();
    environment.peerVerifier = std::make_shared<xpc::ProcessPeerVerifier>(registry);

    auto executable = installed;
    if (c.setup == PeerSetup::unregisteredCopy) {
      executable = root / "bin" / "copy";
      std::filesystem::copy_file(installed, executable);
      std::filesystem::permissions(executable, std::filesystem::perms(0755));
    }
    if (c.setup == PeerSetup::registryWritableByOthers) {
      std::filesystem::permissions(root / "identities", std::filesystem::perms(0757));
    }
    if (c.setup == PeerSetup::changedBinary) {
      // Served first, so the verifier has seen (and remembered) the registered binary.
      EXPECT_EQ(runPeer(environment, executable).exit, 0);
      std::ofstream(installed, std::ios::app) << "tampered";
    }

    PeerRun run = runPeer(environment, executable);
    if (c.served) {
      EXPECT_EQ(run.exit, 0);
      EXPECT_EQ(run.delivered, 1);
    } else {
      EXPECT_EQ(run.exit, 3) << "the peer gets the requirement error";
      EXPECT_EQ(run.delivered, 0) << "no handler runs for a refused peer";
      EXPECT_TRUE(run.firstEvent == Object::peerCodeSigningRequirement());
      EXPECT_TRUE(run.refusalLogged) << "a log line names pid, executable and reason";
    }
  }
}

TEST(PeerIdentity, AProcessWithoutPinnedCredentialsIsRefused) {
  xpctest::TemporaryDirectory directory;
  xpc::IdentityRegistry registry(directory.path() / "identities", ::getuid());
  xpc::ProcessPeerVerifier verifier(registry);
  // No pidfd: nothing guards against a recycled pid.
  xpc::PeerVerdict verdict = verifier.identify(xpc::PeerProcess{::getpid(), ::getuid(), ::getgid(), -1});
  EXPECT_FALSE(verdict.identity);
  EXPECT_FALSE(verdict.reason.empty());
}

namespace {

// Vouches for every peer as one fixed identity, counting how often it is asked.
class FixedVerifier final : public xpc::PeerVerifier {
public:
  explicit FixedVerifier(std::optional<xpc::CodeIdentity> identity) : identity_(std::move(identity)) {}
  xpc::PeerVerdict identify(const xpc::PeerProcess& peer) const override {
    ++calls;
    xpc::PeerVerdict verdict;
    verdict.executable = "/fixed/" + std::to_string(peer.pid);
    verdict.identity = identity_;
    if (!identity_) verdict.reason = "not vouched for";
    return verdict;
  }
  mutable std::atomic<int> calls{0};

private:
  std::optional<xpc::CodeIdentity> identity_;
};

} // namespace

TEST(PeerIdentity, AnInjectedVerifierJudgesThePeersOfAnAnonymousListenerOncePerProcess) {
  struct Case {
    const char* name;
    std::optional<xpc::CodeIdentity> identity;
    bool served;
  } cases[] = {
      {"host application", xpc::CodeIdentity{"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}, true},
      {"other program of the team", xpc::CodeIdentity{"K9WQ2ZR7HD", "zvother", true}, false},
      {"unknown process", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifier = std::make_shared<FixedVerifier>(c.identity);
    xpc::Environment environment;
    environment.peerVerifier = verifier;
    auto delivered = std::make_shared<std::atomic<int>>(0);
    Connection listener = Connection::anonymousListener(environment);
    listener.setPeerCodeSigningRequirement(kRequirement);
    listener.setEventHandler([delivered](const Object& event) {
      auto peer = event.connectionValue();
      if (!peer) return;
      peer->setEventHandler([delivered](const Object& message) {
        if (message.type() != xpc::Type::dictionary) return;
        ++*delivered;
        message.remoteConnection()->sendMessage(*Object::createReply(message));
      });
      peer->activate();
    });
    listener.activate();

    auto outcomes = std::make_shared<Inbox<Object>>();
    Connection client = Connection::fromEndpoint(listener.endpoint());
    client.setEventHandler([](const Object&) {});
    // Queued before activation, so all of them are in flight when the peer decides.
    constexpr int kRequests = 10;
    for (int i = 0; i < kRequests; ++i) {
      client.sendMessageWithReply(Object::dictionary(), [outcomes](const Object& reply) { outcomes->put(reply); });
    }
    client.activate();
    ASSERT_TRUE(outcomes->waitFor(kRequests));
    for (const Object& outcome : outcomes->values()) {
      if (c.served) {
        EXPECT_EQ(outcome.type(), xpc::Type::dictionary);
      } else {
        EXPECT_TRUE(outcome == Object::peerCodeSigningRequirement())
            << outcome.typeName() << " " << outcome.errorDescription();
      }
    }
    EXPECT_EQ(delivered->load(), c.served ? kRequests : 0);
    EXPECT_EQ(verifier->calls.load(), 1) << "one process is judged once";
    client.cancel();
    listener.cancel();
  }
}
