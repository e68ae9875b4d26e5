/*
 * Sends the install request over XPC to an Installer and checks its reply, its log and which
 * helpers it blessed. Fake services in a temporary Mach service directory answer its version
 * queries, and a callback that records or throws takes the place of real blessing, so no helper is
 * installed. The two environments differ in the identity they give peers: services_ makes a caller
 * the installer, host_ makes it the host application, each matching the requirement of the servers
 * made with it.
 */
#include "ZVInstaller/Installer.h"

#include "Common/XPCProtocol/Install.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCServer.h"

#include "concurrency/BlockOn.h"
#include "concurrency/Continuation.h"
#include "log/CapturingLogSink.h"
#include "xpc/PeerVerifier.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZVInstaller {
namespace {

using namespace std::chrono_literals;
namespace Protocol = ZVXPC::XPCProtocol;

// Vouches for every peer as the given program of the team.
class FixedVerifier final : public xpc::PeerVerifier {
public:
  explicit FixedVerifier(std::string identifier) : identifier_(std::move(identifier)) {}
  // The process is ignored: whoever connects gets the stored identifier, so a server's requirement
  // string is checked against this fixed identity.
  xpc::PeerVerdict identify(const xpc::PeerProcess&) const override {
    return {"", xpc::CodeIdentity{"K9WQ2ZR7HD", identifier_, true}, ""};
  }

private:
  std::string identifier_;
};

// A launch service that only answers "version" (or never answers it).
struct FakeService {
  std::shared_ptr<ZVXPC::XPCServer> server;
  // Shared because the handler's capture and the copy in fakes_ must count together; atomic as the
  // handler may run on another thread.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
};

class InstallerTest : public ::testing::Test {
protected:
  InstallerTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zvinstaller-XXXXXX").string();
    directory_ = ::mkdtemp(pattern.data());
    services_.machServiceDirectory = directory_;
    // The directory was made by this process, so its effective user is the owner to expect.
    services_.machServiceOwner = ::geteuid();
    services_.peerVerifier = std::make_shared<FixedVerifier>("zvinstaller");
    host_ = services_;
    host_.peerVerifier = std::make_shared<FixedVerifier>("io.zelvoxa.variant.orvelfs.app");
  }
  ~InstallerTest() override {
    if (server_) server_->cancel();
    for (auto& [name, service] : fakes_) service.server->cancel();
    gate_.resume(); // a hung "version" handler may end now
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // Serves "version" on the helper's Mach service with `answer`; none: it never answers.
  void installed(const std::string& helper, std::optional<std::int64_t> answer) {
    FakeService fake;
    auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
    router->registerPath(Protocol::Version::path, [answer, asked = fake.asked, gate = gate_]() -> concurrency::Task<std::int64_t> {
      // Counted before any wait, so a query that hangs still counts as asked.
      ++*asked;
      if (!answer) {
        auto waiting = gate.operator co_await();
        co_await waiting;
      }
      co_return answer.value_or(0);
    });
    fake.server = ZVXPC::XPCServer::machService(machService(helper), "identifier \"zvinstaller\"", router, services_);
    fake.server->activate();
    fakes_[helper] = fake;
  }

  // Sends "install" to an installer whose blessing records the helpers and fails those in `failing`.
  ZVFoundation::Result<void, Protocol::Install::Error> install(bool force, std::set<std::string> failing = {},
                                                               std::chrono::nanoseconds versionTimeout = 10s) {
    Installer::Configuration configuration;
    configuration.serviceEnvironment = services_;
    configuration.versionTimeout = versionTimeout;
    configuration.bless = [this, failing](const PrivilegedHelper& helper) {
      std::lock_guard lock(mutex_);
      // Recorded before the throw, so blessed_ lists attempts, failed ones included. The lock
      // pairs with the one in blessed().
      blessed_.push_back(helper.identifier());
      if (failing.contains(helper.identifier())) throw std::runtime_error("blessing refused");
    };
    installer_ = std::make_unique<Installer>(std::move(configuration));
    auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
    installer_->registerHandlers(*router);
    server_ = ZVXPC::XPCServer::anonymous("identifier \"io.zelvoxa.variant.orvelfs.app\"", router, host_);
    server_->activate();
    auto client = ZVXPC::XPCClient::anonymous(server_->endpoint(), host_);
    return concurrency::blockOn(client->send(Protocol::Install::path, force));
  }

  // Takes the name from the installer's own helper list, so a fake listens where the installer
  // will ask; an unknown helper is a mistake in the test and throws.
  static std::string machService(const std::string& helper) {
    for (const auto& known : PrivilegedHelper::all())
      if (known.identifier() == helper) return known.machService();
    throw std::logic_error("unknown helper " + helper);
  }
  std::vector<std::string> blessed() {
    std::lock_guard lock(mutex_);
    return blessed_;
  }
  bool logged(oslog::Level level, const std::string& line) const { return capture_.contains("installer", level, line); }

  // Declared first and so destroyed last: lines logged while the installer and the servers are
  // torn down are still captured.
  oslog::ScopedLogCapture capture_;
  std::filesystem::path directory_;
  xpc::Environment services_;
  xpc::Environment host_;
  concurrency::Continuation<void> gate_;
  std::map<std::string, FakeService> fakes_;
  std::unique_ptr<Installer> installer_;
  std::shared_ptr<ZVXPC::XPCServer> server_;
  std::mutex mutex_;
  std::vector<std::string> blessed_;
};

TEST_F(InstallerTest, OnlyAServiceWhoseVersionIsNotCurrentIsBlessed) {
  installed("zvdaemon", 4);
  installed("zvbroker", 3);
  EXPECT_TRUE(install(false).isSuccess());
  // zvdaemon answers 4, the current version, and is left alone; zvbroker answers 3 and is blessed.
  EXPECT_EQ(blessed(), (std::vector<std::string>{"zvbroker"}));
  EXPECT_TRUE(logged(oslog::Level::info, "Install components (force=false)"));
  EXPECT_TRUE(logged(oslog::Level::info, "Privileged helper zvdaemon is up to date"));
  EXPECT_TRUE(logged(oslog::Level::notice, "Sucessfully installed privileged helper zvbroker"));
}

TEST_F(InstallerTest, AForcedInstallBlessesBothWithoutAsking) {
  installed("zvdaemon", 4);
  installed("zvbroker", 4);
  EXPECT_TRUE(install(true).isSuccess());
  EXPECT_EQ(blessed(), (std::vector<std::string>{"zvdaemon", "zvbroker"}));
  // Both services are current, so just the force flag can have caused the blessings; a count of 0
  // shows that neither was queried.
  EXPECT_EQ(*fakes_["zvdaemon"].asked, 0);
  EXPECT_EQ(*fakes_["zvbroker"].asked, 0);
}

TEST_F(InstallerTest, ServicesThatAreNotInstalledAreBlessed) {
  EXPECT_TRUE(install(false).isSuccess());
  EXPECT_EQ(blessed(), (std::vector<std::string>{"zvdaemon", "zvbroker"}));
  auto messages = capture_.messages("installer");
  // rfind at position 0 tests for a prefix, whatever error text follows. One such line per helper
  // makes 2, and a failed query does not by itself fail the install.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("Failed to retrieve installed version: ", 0) == 0; }),
            2);
}

TEST_F(InstallerTest, TheErrorListsEveryServiceThatFailedInOrder) {
  struct Case {
    std::set<std::string> failing;
    std::vector<std::string> identifiers;
  } cases[] = {
      {{"zvdaemon", "zvbroker"}, {"zvdaemon", "zvbroker"}},
      {{"zvbroker"}, {"zvbroker"}},
  };
  // Forced, so no fake services are needed. blessed_ and the log keep growing across the cases;
  // the daemon's success line checked below can come just from the second, as the first fails both
  // helpers.
  for (const auto& c : cases) {
    auto answer = install(true, c.failing);
    ASSERT_TRUE(answer.isFailure());
    EXPECT_EQ(answer.error().identifiers, c.identifiers);
  }
  EXPECT_TRUE(logged(oslog::Level::error, "Failed to install privileged helper zvbroker: blessing refused"));
  // The daemon was installed although the broker failed.
  EXPECT_TRUE(logged(oslog::Level::notice, "Sucessfully installed privileged helper zvdaemon"));
}

TEST_F(InstallerTest, AHungServiceDoesNotHangTheInstall) {
  installed("zvdaemon", std::nullopt);
  installed("zvbroker", 4);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(install(false, {}, 500ms).isSuccess());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(blessed(), (std::vector<std::string>{"zvdaemon"}));
  // The handler was reached once, so zvdaemon was blessed because its answer timed out, not
  // because nothing was listening.
  EXPECT_EQ(*fakes_["zvdaemon"].asked, 1);
}

} // namespace
} // namespace ZVInstaller
