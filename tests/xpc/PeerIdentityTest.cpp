#include "IdentityFixture.h"
#include "SilentVolume.h"

#include "support/UniqueFd.h"
#include "xpc/Error.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using xpc::Object;
using xpctest::Child;
using xpctest::IdentityFixture;

using PeerIdentity = IdentityFixture;

TEST_F(PeerIdentity, OnlyARegisteredSetGroupIdProgramSatisfyingTheRequirementIsServed) {
  xpctest::TestAccount otherGroup(xpctest::TestAccount::Kind::group, "o");
  ASSERT_TRUE(otherGroup.valid());
  enum class Setup { registered, copy, otherIdentifier, otherTeam, registryWritableByOthers, changedBinary, execedOther };
  struct Case {
    const char* name;
    Setup setup;
    bool served;
  } cases[] = {
      {"the registered install", Setup::registered, true},
      {"the same binary copied without the group bit", Setup::copy, false},
      {"registered with another identifier", Setup::otherIdentifier, false},
      {"registered with another team", Setup::otherTeam, false},
      {"registry writable by others", Setup::registryWritableByOthers, false},
      {"binary changed after registration", Setup::changedBinary, false},
      {"the registered program after it exec'd other code", Setup::execedOther, false},
  };
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto executable = registered;
    std::vector<std::string> arguments = callArguments(registered);
    if (c.setup == Setup::copy) arguments = callArguments(copy);
    if (c.setup == Setup::otherIdentifier || c.setup == Setup::otherTeam) {
      executable = root / "bin" / "other";
      xpctest::installExecutable(XPC_TEST_PEER, executable, otherGroup.gid());
      registry.add(executable, c.setup == Setup::otherTeam ? "OTHERTEAM1" : "K9WQ2ZR7HD",
                   c.setup == Setup::otherTeam ? "zvinstaller.other" : "zvother", otherGroup.gid());
      arguments = callArguments(executable);
    }
    if (c.setup == Setup::registryWritableByOthers) {
      std::filesystem::permissions(registry.root(), std::filesystem::perms(0757));
    }
    if (c.setup == Setup::changedBinary) {
      // Served first, so the verifier has seen (and remembered) the registered binary.
      ASSERT_EQ(callAsUser(registered), 0);
      // A peer that has only just ended may hold the file for execution a
      // moment longer (ETXTBSY); the change must really happen.
      bool tampered = false;
      for (int attempt = 0; attempt < 100 && !tampered; ++attempt) {
        std::ofstream out(registered, std::ios::app);
        tampered = static_cast<bool>(out << "tampered" << std::flush);
        if (!tampered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(tampered) << "the registered binary could not be changed";
    }
    if (c.setup == Setup::execedOther) {
      // It keeps the identity's group across exec, but no longer runs the registered code.
      std::vector<std::string> viaExec = {registered.string(), "exec"};
      for (const auto& argument : callArguments(copy)) viaExec.push_back(argument);
      arguments = viaExec;
    }

    const int before = served->load();
    oslog::ScopedLogCapture log;
    Child client(arguments, xpctest::Launch{user.credentials(), {}, {}, 0});
    const int exit = client.wait();
    if (c.served) {
      EXPECT_EQ(exit, 0);
      EXPECT_EQ(served->load(), before + 1);
    } else {
      EXPECT_EQ(exit, 3) << "the peer gets the requirement error";
      EXPECT_EQ(served->load(), before) << "no handler runs for a refused peer";
      bool logged = false;
      for (const auto& line : log.messages("xpc-runtime")) {
        if (line.rfind("Refused peer pid " + std::to_string(client.pid()) + " (", 0) == 0) logged = true;
      }
      EXPECT_TRUE(logged) << "a log line names pid, executable and reason";
    }

    // Each case leaves the registry as it found it.
    std::filesystem::permissions(registry.root(), std::filesystem::perms(0755));
    if (c.setup == Setup::changedBinary) xpctest::installExecutable(XPC_TEST_PEER, registered, group.gid());
    if (c.setup == Setup::changedBinary) registry.add(registered, "K9WQ2ZR7HD", "zvinstaller", group.gid());
    if (executable != registered) {
      std::filesystem::remove(registry.root() / (c.setup == Setup::otherTeam ? "zvinstaller.other.identity" : "zvother.identity"));
    }
  }
}

TEST_F(PeerIdentity, TheRegistryTakesOnlyProperlyInstalledExecutables) {
  // Not set-group-ID, or to another group, or writable by others: an installer's mistake.
  EXPECT_THROW(registry.add(copy, "K9WQ2ZR7HD", "zvcopy"), xpc::Error);
  xpctest::TestAccount otherGroup(xpctest::TestAccount::Kind::group, "o");
  ASSERT_TRUE(otherGroup.valid());
  EXPECT_THROW(registry.add(registered, "K9WQ2ZR7HD", "zvinstaller", otherGroup.gid()), xpc::Error);
  std::filesystem::permissions(registered, std::filesystem::perms(02775));
  EXPECT_THROW(registry.add(registered, "K9WQ2ZR7HD", "zvinstaller"), xpc::Error);
  std::filesystem::permissions(registered, std::filesystem::perms(02755));
  // One group names one identity.
  auto second = root / "bin" / "second";
  xpctest::installExecutable(XPC_TEST_PEER, second, group.gid());
  EXPECT_THROW(registry.add(second, "K9WQ2ZR7HD", "zvsecond"), xpc::Error);
  // Without a group the installed group is taken.
  registry.add(registered, "K9WQ2ZR7HD", "zvinstaller");
  std::string reason;
  auto entry = registry.findByGroup(group.gid(), reason);
  ASSERT_TRUE(entry) << reason;
  EXPECT_EQ(entry->executable, registered);
  EXPECT_EQ(entry->signingIdentifier, "zvinstaller");
}

TEST(PeerIdentityVerifier, AProcessWithoutPinnedCredentialsIsRefused) {
  xpctest::TemporaryDirectory directory;
  xpc::IdentityRegistry registry(directory.path() / "identities", ::getuid());
  xpc::ProcessPeerVerifier verifier(registry);
  // No pidfd: nothing guards against a recycled pid.
  xpc::PeerVerdict verdict = verifier.identify(xpc::PeerProcess{::getpid(), ::getuid(), ::getgid(), -1});
  EXPECT_FALSE(verdict.identity);
  EXPECT_FALSE(verdict.reason.empty());
}

// A refused user's lines are held back per user: one flood of refusals writes one line,
// and another user's refusal is still told.
TEST_F(PeerIdentity, RefusedPeersAreLoggedOncePerUserAndInterval) {
  environment.refusalLogInterval = std::chrono::seconds(60);
  serve();
  xpctest::TestAccount other(xpctest::TestAccount::Kind::user, "r");
  ASSERT_TRUE(other.valid());
  oslog::ScopedLogCapture log;
  auto refusedLines = [&](uid_t uid) {
    auto lines = log.messages("xpc-runtime");
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("Refused peer pid ") && line.find("(uid " + std::to_string(uid) + ",") != std::string::npos;
    });
  };
  for (int i = 0; i < 5; ++i) {
    Child client(callArguments(copy), xpctest::Launch{user.credentials(), {}, {}, 0});
    EXPECT_EQ(client.wait(), 3);
  }
  EXPECT_EQ(refusedLines(user.uid()), 1);
  Child stranger(callArguments(copy), xpctest::Launch{other.credentials(), {}, {}, 0});
  EXPECT_EQ(stranger.wait(), 3);
  EXPECT_EQ(refusedLines(other.uid()), 1);
}

// A verifier that cannot reach a verdict for a failure of its own.
class FailingVerifier final : public xpc::PeerVerifier {
public:
  xpc::PeerVerdict identify(const xpc::PeerProcess&) const override {
    xpc::PeerVerdict verdict;
    verdict.reason = "registry entry x.identity cannot be read: Too many open files";
    verdict.failedHere = true;
    return verdict;
  }
};

// A listener that could not judge a peer does not tell it that it is untrusted: the
// connection ends, and the true cause is in the listener's log.
TEST_F(PeerIdentity, APeerTheListenerCouldNotJudgeIsNotToldItIsUntrusted) {
  environment.peerVerifier = std::make_shared<FailingVerifier>();
  serve();
  oslog::ScopedLogCapture log;
  Child client(callArguments(registered), xpctest::Launch{user.credentials(), {}, {}, 0});
  EXPECT_EQ(client.wait(), 4) << "the peer sees its connection interrupted, not refused";
  EXPECT_EQ(served->load(), 0);
  auto lines = log.messages("xpc-runtime");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Cannot judge peer pid ") && line.find("Too many open files") != std::string::npos;
  }));
}

// An entry that cannot be opened (here: no descriptor left) leaves the answer unknown;
// it is not taken for "not registered".
TEST_F(PeerIdentity, ARegistryEntryThatCannotBeOpenedIsNotTakenForNotRegistered) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // The lowest free numbers are taken by the registry's directory and its listing;
    // the entry finds none left.
    int next = ::dup(0);
    ::close(next);
    rlimit limit{static_cast<rlim_t>(next + 2), static_cast<rlim_t>(next + 2)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    std::string reason;
    bool unavailable = false;
    auto entry = registry.findByGroup(group.gid(), reason, &unavailable);
    std::string said = (entry ? "found" : unavailable ? "unavailable: " : "missing: ") + reason + "\n";
    [[maybe_unused]] auto written = ::write(pipeFds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string said;
  char chunk[256];
  for (ssize_t count; (count = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(count));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(said.starts_with("unavailable: ")) << said;
  EXPECT_NE(said.find("cannot be read: Too many open files"), std::string::npos) << said;
}

// A volume that never answers over the peer's process directory, as its user may mount
// one there: the check reads nothing through it and waits for nothing.
TEST(PeerIdentityVerifier, AVolumeOverThePeersProcessDirectoryStallsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a FUSE volume";
  Child child({"/bin/sleep", "600"});
  ASSERT_GT(child.pid(), 0);
  const std::string sleeper = std::filesystem::canonical("/bin/sleep").string();
  const std::string exe = "/proc/" + std::to_string(child.pid()) + "/exe";
  std::error_code unread;
  for (int waited = 0; waited < 1000 && std::filesystem::read_symlink(exe, unread).string() != sleeper; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  support::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  xpctest::TemporaryDirectory directory;
  xpc::ProcessPeerVerifier verifier(xpc::IdentityRegistry(directory.path() / "identities", 0));
  fskitdtest::SilentVolume silent("/proc/" + std::to_string(child.pid()), 65534, 65534, std::chrono::seconds(10));
  ASSERT_TRUE(silent);
  auto started = std::chrono::steady_clock::now();
  xpc::PeerVerdict verdict = verifier.identify(xpc::PeerProcess{child.pid(), 0, 0, pidfd.get()});
  EXPECT_FALSE(verdict.identity);
  EXPECT_EQ(verdict.executable, sleeper);
  EXPECT_FALSE(silent.ended()) << "the check read through the volume";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}
