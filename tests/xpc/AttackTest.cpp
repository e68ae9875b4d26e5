// What a local user could try on a root listener whose requirement names a registered
// identity. Each attack runs as an unprivileged user; a registered client is served
// during and after.
#include "IdentityFixture.h"

#include "Admission.h"
#include "ObjectImpl.h"

#include "log/Logger.h"

#include <algorithm>
#include <thread>
#include <chrono>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

using namespace std::chrono_literals;
using xpc::Connection;
using xpc::Object;
using xpctest::Child;
using xpctest::Inbox;
using xpctest::openDescriptorCount;
using xpctest::Launch;

using Attack = xpctest::IdentityFixture;

namespace {

std::string machDirectory(const xpc::Environment& environment) { return environment.machServiceDirectory.string(); }

int countLines(const std::vector<std::string>& lines, std::string_view containing) {
  int count = 0;
  for (const auto& line : lines) count += line.find(containing) != std::string::npos;
  return count;
}

// Lowers this process's limit on open descriptors until it goes.
class OpenFilesLimit {
public:
  explicit OpenFilesLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~OpenFilesLimit() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
  rlimit saved_{};
};

std::chrono::microseconds cpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micro = [](const timeval& time) { return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec); };
  return micro(usage.ru_utime) + micro(usage.ru_stime);
}

} // namespace

TEST_F(Attack, ForgedCredentialsNamingARegisteredProcessAreRefused) {
  serve();
  // In its own user and pid namespaces the attacker may name any pid of its namespace in
  // SCM_CREDENTIALS: it names the registered program it started there.
  Child attacker({copy.string(), "forge-credentials", machDirectory(environment), "test.identity", registered.string()},
                 Launch{user.credentials(), {}, {}, 0});
  const int outcome = attacker.wait();
  if (outcome == 77) GTEST_SKIP() << "unprivileged user and pid namespaces are not available here";
  EXPECT_EQ(outcome, 3) << "refused";
  EXPECT_EQ(served->load(), 0);
  EXPECT_EQ(callAsUser(registered), 0);
  EXPECT_EQ(served->load(), 1);
}

TEST_F(Attack, RequestsSentBeforeExecOfARegisteredProgramAreRefused) {
  serve();
  Child attacker({copy.string(), "exec-after-send", machDirectory(environment), "test.identity", registered.string(), "100"},
                 Launch{user.credentials(), {}, {}, 0});
  EXPECT_EQ(attacker.readLine(), "replies=0 refused=1") << "the group it connected with names no identity";
  EXPECT_EQ(attacker.wait(), 0);
  EXPECT_EQ(served->load(), 0);
  EXPECT_EQ(callAsUser(registered), 0);
}

TEST_F(Attack, InjectedCodeNeverRunsInARegisteredProgram) {
  serve();
  const auto library = root / "bin" / "libinject.so";
  std::filesystem::copy_file(XPC_TEST_INJECT, library);
  std::filesystem::permissions(library, std::filesystem::perms(0755));
  const auto marks = root / "marks";
  std::filesystem::create_directory(marks);
  std::filesystem::permissions(marks, std::filesystem::perms(0777));
  auto preloading = [&](const char* mark) {
    return Launch{{}, {"LD_PRELOAD=" + library.string(), "XPC_TEST_INJECTED=" + (marks / mark).string(),
                       "ASAN_OPTIONS=verify_asan_link_order=0"}, {}, 0};
  };
  EXPECT_EQ(callAsUser(registered, preloading("registered")), 0) << "the registered program is served";
  EXPECT_FALSE(std::filesystem::exists(marks / "registered")) << "and the loader ignored LD_PRELOAD";
  // The library does run where the loader honours it, and that program is refused.
  EXPECT_EQ(callAsUser(copy, preloading("copy")), 3);
  EXPECT_TRUE(std::filesystem::exists(marks / "copy"));

  // Its user cannot trace it or write its memory either; a plain program of theirs they can.
  Child registeredTracer({copy.string(), "trace-child", registered.string()}, Launch{user.credentials(), {}, {}, 0});
  EXPECT_EQ(registeredTracer.readLine(), "attach=no mem=no");
  EXPECT_EQ(registeredTracer.wait(), 0);
  Child plainTracer({copy.string(), "trace-child", copy.string()}, Launch{user.credentials(), {}, {}, 0});
  EXPECT_EQ(plainTracer.readLine(), "attach=yes mem=yes");
  EXPECT_EQ(plainTracer.wait(), 0);
  EXPECT_EQ(served->load(), 1);
}

TEST_F(Attack, LingeringSocketsSentByARefusedPeerDoNotStallTheListener) {
  serve();
  // TCP sockets with unsent data and a 30 s linger time: the last close waits for them.
  // On each of four connections one request is refused and one waits unread in the
  // connection the listener closes.
  Child attacker({copy.string(), "linger-flood", machDirectory(environment), "test.identity", "4"},
                 Launch{user.credentials(), {}, {}, 0});
  ASSERT_EQ(attacker.readLine(), "ready");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(callAsUser(registered), 0) << "served during the attack";
  EXPECT_EQ(callAsUser(registered), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s) << "not after the linger time";
  attacker.kill();
  EXPECT_EQ(callAsUser(registered), 0) << "served after";
  EXPECT_EQ(served->load(), 3);
}

TEST_F(Attack, IdleConnectionsDoNotShutOutRegisteredClients) {
  OpenFilesLimit limit(1024);
  oslog::ScopedLogCapture log;
  serve();
  Child attacker({copy.string(), "idle-connections", machDirectory(environment), "test.identity", "1100"},
                 Launch{user.credentials(), {}, {}, 2048});
  EXPECT_EQ(attacker.readLine().rfind("connected=", 0), 0u);
  ASSERT_EQ(attacker.readLine(), "ready");
  // The attacker holds 1,100 connections that say nothing; another user's registered
  // client (here root's) is served meanwhile.
  Child during(callArguments(registered));
  EXPECT_EQ(during.wait(), 0) << "served during the attack";
  attacker.kill();
  EXPECT_EQ(callAsUser(registered), 0) << "served after";
  const auto lines = log.messages("xpc-runtime");
  EXPECT_LE(countLines(lines, "too many connections of this user"), 2) << "logged once per interval";
  EXPECT_LT(lines.size(), 20u);
}

// One user's flood of connections holds back only their own refusal lines: another
// user turned away meanwhile is still named in the log.
TEST_F(Attack, ConnectionRefusalsAreLoggedPerUser) {
  oslog::ScopedLogCapture log;
  serve();
  xpctest::TestAccount second(xpctest::TestAccount::Kind::user, "p");
  ASSERT_TRUE(second.valid());
  std::vector<std::unique_ptr<Child>> attackers;
  for (const auto* account : {&user, &second}) {
    attackers.push_back(std::make_unique<Child>(
        std::vector<std::string>{copy.string(), "idle-connections", machDirectory(environment), "test.identity", "24"},
        Launch{account->credentials(), {}, {}, 256}));
    EXPECT_EQ(attackers.back()->readLine().rfind("connected=", 0), 0u);
    ASSERT_EQ(attackers.back()->readLine(), "ready");
  }
  // The listener takes the connections in on its own time.
  auto linesOf = [&](const xpctest::TestAccount& account) {
    const std::string uid = "(uid " + std::to_string(account.uid()) + "): too many connections of this user";
    const auto lines = log.messages("xpc-runtime");
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(uid) != std::string::npos; });
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((linesOf(user) == 0 || linesOf(second) == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(linesOf(user), 1);
  EXPECT_EQ(linesOf(second), 1);
  for (auto& attacker : attackers) attacker->kill();
}

// Connections that each send one malformed message write one line per user and interval,
// so that one user's flood pushes nothing out of the log, and another user is still named.
TEST_F(Attack, MalformedMessagesAreLoggedOncePerUserAndInterval) {
  oslog::ScopedLogCapture log;
  serve();
  xpctest::TestAccount second(xpctest::TestAccount::Kind::user, "m");
  ASSERT_TRUE(second.valid());
  Child flood({copy.string(), "nonsense-connections", machDirectory(environment), "test.identity", "300"},
              Launch{user.credentials(), {}, {}, 0});
  EXPECT_EQ(flood.readLine(), "dropped=300");
  Child once({copy.string(), "nonsense-connections", machDirectory(environment), "test.identity", "1"},
             Launch{second.credentials(), {}, {}, 0});
  EXPECT_EQ(once.readLine(), "dropped=1");
  const auto lines = log.messages("xpc-runtime");
  EXPECT_EQ(countLines(lines, "malformed message"), 2);
  for (const auto* account : {&user, &second})
    EXPECT_EQ(countLines(lines, "(uid " + std::to_string(account->uid()) + "): malformed message"), 1);
}

TEST_F(Attack, EightAccountsOfSilentConnectionsLeaveOthersServed) {
  serve();
  std::vector<std::unique_ptr<xpctest::TestAccount>> accounts;
  std::vector<std::unique_ptr<Child>> attackers;
  for (int i = 0; i < 8; ++i) {
    accounts.push_back(std::make_unique<xpctest::TestAccount>(xpctest::TestAccount::Kind::user, "a" + std::to_string(i)));
    ASSERT_TRUE(accounts.back()->valid());
    attackers.push_back(std::make_unique<Child>(
        std::vector<std::string>{copy.string(), "idle-connections", machDirectory(environment), "test.identity", "32"},
        Launch{accounts.back()->credentials(), {}, {}, 256}));
  }
  for (auto& attacker : attackers) {
    EXPECT_EQ(attacker->readLine(), "connected=32 failed=0");
    ASSERT_EQ(attacker->readLine(), "ready");
  }
  // A ninth user, while all 256 connections wait for their first word.
  EXPECT_EQ(callAsUser(registered), 0) << "served during the attack";
  for (auto& attacker : attackers) attacker->kill();
}

TEST_F(Attack, AnsweredConnectionsThatStayOpenCountAgainstTheirUser) {
  serve();
  const int before = openDescriptorCount();
  // A registered program of the attacking user: each of its requests is answered, and it
  // keeps every connection afterwards.
  Child attacker({registered.string(), "talking-connections", machDirectory(environment), "test.identity", "300"},
                 Launch{user.credentials(), {}, {}, 1024});
  EXPECT_EQ(attacker.readLine().rfind("talked=", 0), 0u);
  ASSERT_EQ(attacker.readLine(), "ready");
  // A socket and the peer's process descriptor for each connection kept.
  EXPECT_LE(openDescriptorCount() - before, 2 * static_cast<int>(xpc::detail::Admission::kMaxConnectionsPerUser) + 8)
      << "the listener holds a connection of this user beyond the user's share";
  EXPECT_NE(callAsUser(registered), 0) << "the user's share is taken";
  Child root(callArguments(registered));
  EXPECT_EQ(root.wait(), 0) << "another user is served";
  attacker.kill();
  int outcome = -1;
  for (int attempt = 0; attempt < 50 && outcome != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    outcome = callAsUser(registered);
  }
  EXPECT_EQ(outcome, 0) << "the user is served again once its connections are gone";
}

TEST_F(Attack, AtTheDescriptorLimitTheListenerPausesInsteadOfSpinning) {
  serve();
  oslog::ScopedLogCapture log;
  // Once with descriptors to spare: the sanitizers' first look at a type needs one.
  ASSERT_EQ(callAsUser(registered), 0);
  oslog::Logger(std::string(oslog::kSubsystem), "xpc-test").error("Limiting open descriptors");
  // Room for the attacker's pipe and ten connections more.
  OpenFilesLimit limit(static_cast<rlim_t>(openDescriptorCount() + 12));
  Child attacker({copy.string(), "idle-connections", machDirectory(environment), "test.identity", "100"},
                 Launch{user.credentials(), {}, {}, 1024});
  EXPECT_EQ(attacker.readLine().rfind("connected=", 0), 0u);
  ASSERT_EQ(attacker.readLine(), "ready");
  // Out of descriptors with connections waiting: a listener that retried at once would
  // spin and log without end. Watching it for two seconds shows whether it does.
  const auto before = cpuTime();
  std::this_thread::sleep_for(2s);
  const auto used = cpuTime() - before;
  EXPECT_LT(used, 500ms) << "the listener spins";
  EXPECT_EQ(countLines(log.messages("xpc-runtime"), "Cannot accept a connection on test.identity"), 1);
  attacker.kill();
  limit.restore();
  EXPECT_EQ(callAsUser(registered), 0) << "served once descriptors are free again";
  EXPECT_EQ(served->load(), 2);
}

TEST_F(Attack, ChildrenOfAnActivatedServerInheritNoListeningSocket) {
  const auto directory = environment.machServiceDirectory;
  std::filesystem::create_directory(directory);
  std::filesystem::permissions(directory, std::filesystem::perms(0755));
  // As a launcher hands it over: bound, listening, descriptor 3.
  xpc::detail::UniqueFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (directory / "test.activated").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::listen(listening.get(), 8), 0);
  // The server starts a program of the user's, as a daemon starting a helper would.
  Child server({copy.string(), "activated-spawns-child", directory.string(), "test.activated", std::to_string(user.uid()),
                std::to_string(user.gid())},
               Launch{{}, {"LISTEN_FDS=1"}, {{listening.get(), 3}}, 0});
  listening.reset();
  EXPECT_EQ(server.readLine(), "inherited=0");
  ASSERT_EQ(server.readLine(), "ready");
  Child client({registered.string(), "call-mach", directory.string(), "test.activated"},
               Launch{user.credentials(), {}, {}, 0});
  EXPECT_EQ(client.wait(), 0) << "the server still serves";
}

TEST_F(Attack, AServiceDirectoryOthersCanWriteIsRefusedByClientsAndListeners) {
  serve();
  // Another service, in the proper directory.
  auto victim = std::make_shared<Inbox<Object>>();
  Connection other = Connection::machServiceListener("test.other", environment);
  other.setEventHandler([victim](const Object& event) { victim->put(event); });
  other.activate();

  const auto shared = root / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms(01777));
  Child planter({"/bin/ln", "-s", (environment.machServiceDirectory / "test.other").string(), (shared / "test.identity").string()},
                Launch{user.credentials(), {}, {}, 0});
  ASSERT_EQ(planter.wait(), 0);
  std::filesystem::permissions(root, std::filesystem::perms(01777));
  Child mkdir({"/bin/mkdir", "-m", "0755", (root / "theirs").string()}, Launch{user.credentials(), {}, {}, 0});
  ASSERT_EQ(mkdir.wait(), 0);
  std::filesystem::permissions(root, std::filesystem::perms(0755));

  for (const auto& directory : {shared, root / "theirs"}) {
    SCOPED_TRACE(directory.string());
    xpc::Environment elsewhere = environment;
    elsewhere.machServiceDirectory = directory;
    Inbox<Object> outcome, ended;
    Connection client = Connection::machService("test.identity", elsewhere);
    client.setEventHandler([](const Object&) {});
    client.activate();
    client.sendMessageWithReply(Object::dictionary(), [&](const Object& reply) { outcome.put(reply); });
    ASSERT_TRUE(outcome.waitFor(1));
    EXPECT_TRUE(outcome.values()[0] == Object::connectionInvalid()) << "the client refuses the directory";

    Connection listener = Connection::machServiceListener("test.mine", elsewhere);
    listener.setEventHandler([&](const Object& event) { ended.put(event); });
    listener.activate();
    ASSERT_TRUE(ended.waitFor(1));
    EXPECT_TRUE(ended.values()[0] == Object::connectionInvalid()) << "the listener refuses it too";
    EXPECT_FALSE(std::filesystem::exists(directory / "test.mine"));
  }
  other.cancel();
  for (std::size_t n = 1;; ++n) {
    ASSERT_TRUE(victim->waitFor(n));
    if (victim->values().back() == Object::connectionInvalid()) break;
  }
  for (const Object& event : victim->values()) EXPECT_NE(event.type(), xpc::Type::connection) << "nobody reached it";
  EXPECT_EQ(callAsUser(registered), 0);
}

TEST_F(Attack, ALinkAtTheServiceNameIsNeitherFollowedNorChanged) {
  const auto directory = environment.machServiceDirectory;
  std::filesystem::create_directory(directory);
  std::filesystem::permissions(directory, std::filesystem::perms(0755));
  const auto target = root / "target";
  std::ofstream(target) << "secret";
  std::filesystem::permissions(target, std::filesystem::perms(0600));
  std::filesystem::create_symlink(target, directory / "test.identity");

  Inbox<Object> ended;
  Connection refused = Connection::machServiceListener("test.identity", environment);
  refused.setEventHandler([&](const Object& event) { ended.put(event); });
  refused.activate();
  ASSERT_TRUE(ended.waitFor(1));
  EXPECT_TRUE(ended.values()[0] == Object::connectionInvalid());
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600)) << "nothing was chmod'ed";
  EXPECT_TRUE(std::filesystem::is_symlink(directory / "test.identity"));

  // A link to a live socket does not lead a client there either.
  std::filesystem::remove(directory / "test.identity");
  serve();
  std::filesystem::create_symlink(directory / "test.identity", directory / "test.link");
  Child linked({registered.string(), "call-mach", directory.string(), "test.link"}, Launch{user.credentials(), {}, {}, 0});
  EXPECT_EQ(linked.wait(), 2);
  EXPECT_EQ(served->load(), 0);
  EXPECT_EQ(callAsUser(registered), 0);
}

TEST_F(Attack, EmptyDatagramsThroughAnEndpointCostOnlyThemselves) {
  auto events = std::make_shared<Inbox<Object>>();
  Connection listener = Connection::anonymousListener(environment);
  listener.setEventHandler([events](const Object& event) {
    events->put(event);
    auto peer = event.connectionValue();
    if (!peer) return;
    peer->setEventHandler([](const Object& message) {
      if (message.type() == xpc::Type::dictionary) message.remoteConnection()->sendMessage(*Object::createReply(message));
    });
    peer->activate();
  });
  listener.activate();
  Object endpoint = listener.endpoint();

  auto call = [&] {
    Inbox<Object> outcome;
    Connection client = Connection::fromEndpoint(endpoint, environment);
    client.setEventHandler([](const Object&) {});
    client.activate();
    client.sendMessageWithReply(Object::dictionary(), [&](const Object& reply) { outcome.put(reply); });
    bool answered = outcome.waitFor(1);
    client.cancel();
    return answered && outcome.values()[0].type() == xpc::Type::dictionary;
  };
  Child attacker({copy.string(), "empty-datagrams", "3", "20000"},
                 Launch{user.credentials(), {}, {{endpoint.impl()->fd.get(), 3}}, 0});
  EXPECT_TRUE(call()) << "served during the attack";
  EXPECT_EQ(attacker.wait(), 0);
  EXPECT_TRUE(call()) << "served after";
  for (const Object& event : events->values()) {
    EXPECT_EQ(event.type(), xpc::Type::connection) << "the listener did not end";
  }
  listener.cancel();
}
