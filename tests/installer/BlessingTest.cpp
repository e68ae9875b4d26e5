#include "../launchd/LaunchdProcess.h"
#include "../launchd/TestIdentities.h"

#include "ZVInstaller/Installer.h"

#include "Common/LaunchServiceParameters.h"
#include "Common/XPCProtocol/Install.h"

#include "launchd/Authorization.h"
#include "launchd/Blesser.h"

#include "ZVXPC/XPCClient.h"

#include "concurrency/BlockOn.h"
#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace ZVInstaller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace Parameters = ZVCommon::LaunchServiceParameters;

// A temporary prefix holding the host's bundled helpers, the privileged helper directory,
// the job directory, the registry and the Mach services; zvlaunchd serves its jobs.
class BlessingTest : public ::testing::Test {
protected:
  static fs::path makePrefix() {
    std::string pattern = (fs::temp_directory_path() / "zvbless-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "blessing needs root";
    fs::create_directories(prefix_ / "host" / "LaunchServices");
    fs::copy_file(ZVDAEMON_PATH, prefix_ / "host" / "LaunchServices" / "zvdaemon");
    fs::copy_file(ZVBROKER_PATH, prefix_ / "host" / "LaunchServices" / "zvbroker");
    identities_.registerSelf("zvinstaller");
    launchd_ = std::make_unique<launchtest::LaunchdProcess>(
        std::vector<std::string>{ZVLAUNCHD_PATH, "--jobs", jobs().string(), "--mach-services", mach().string(),
                                 "--throttle-interval", "0"});
  }
  ~BlessingTest() override {
    launchd_.reset();
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
  }

  launchd::Blesser blesser() const {
    launchd::Blesser::Options options;
    options.helperSourceDirectory = prefix_ / "host" / "LaunchServices";
    options.helperDirectory = helpers();
    options.jobDirectory = jobs();
    options.identityRegistry = identities_.root();
    std::vector<std::string> roots = {"--mach-services", mach().string(), "--identities", identities_.root().string()};
    options.programArguments["zvbroker"] = roots;
    roots.insert(roots.end(), {"--images", (prefix_ / "images").string(), "--volumes", (prefix_ / "Volumes").string()});
    options.programArguments["zvdaemon"] = roots;
    return launchd::Blesser(options);
  }

  // True when every helper was installed or up to date.
  bool install(bool force) {
    auto realBlesser = std::make_shared<launchd::Blesser>(blesser());
    Installer::Configuration configuration;
    configuration.serviceEnvironment = clientEnvironment();
    configuration.versionTimeout = 20s;
    configuration.bless = [realBlesser](const PrivilegedHelper& helper) { helper.bless(*realBlesser); };
    Installer installer(std::move(configuration));
    try {
      concurrency::blockOn(installer.install(force));
      return true;
    } catch (const ZVXPC::XPCProtocol::Install::Error&) {
      return false;
    }
  }

  std::optional<std::int64_t> version(const char* service) {
    auto answer = concurrency::blockOn(
        ZVXPC::XPCClient::machService(service, clientEnvironment())->send(ZVXPC::XPCProtocol::Version::path));
    if (answer.isFailure()) return std::nullopt;
    return answer.get();
  }

  xpc::Environment clientEnvironment() const {
    xpc::Environment environment;
    environment.machServiceDirectory = mach();
    environment.machServiceOwner = 0;
    return environment;
  }

  fs::path helpers() const { return prefix_ / "PrivilegedHelperTools"; }
  fs::path jobs() const { return prefix_ / "LaunchDaemons"; }
  fs::path mach() const { return prefix_ / "mach"; }

  oslog::ScopedLogCapture capture_;
  fs::path prefix_ = makePrefix();
  launchtest::TestIdentities identities_{prefix_ / "identities"};
  std::unique_ptr<launchtest::LaunchdProcess> launchd_;
};

TEST_F(BlessingTest, AnInstalledDaemonIsStartedOnDemandAndAReinstallReplacesTheRunningOne) {
  ASSERT_TRUE(install(false));
  for (const char* name : {"zvdaemon", "zvbroker"}) {
    struct stat info {};
    ASSERT_EQ(::stat((helpers() / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::exists(jobs() / (std::string(name) + ".plist")));
    EXPECT_TRUE(fs::exists(identities_.root() / (std::string(name) + ".identity")));
  }
  ASSERT_TRUE(launchd_->logs("Loaded job zvdaemon (" + (helpers() / "zvdaemon").string() + ")"));
  ASSERT_TRUE(launchd_->logs("Loaded job zvbroker (" + (helpers() / "zvbroker").string() + ")"));
  EXPECT_EQ(version(Parameters::kDaemonMachService), 4);
  pid_t first = launchtest::pidIn(launchd_->waitFor("Started job zvdaemon"));
  EXPECT_GT(first, 0);

  // Both answer 4 now: nothing to do.
  capture_.sink().clear();
  ASSERT_TRUE(install(false));
  EXPECT_TRUE(capture_.contains("installer", oslog::Level::info, "Privileged helper zvdaemon is up to date"));
  EXPECT_TRUE(capture_.contains("installer", oslog::Level::info, "Privileged helper zvbroker is up to date"));

  // A forced install replaces the running daemon: the next client starts the new one.
  ASSERT_TRUE(install(true));
  ASSERT_NE(launchd_->waitFor("Program of job zvdaemon was replaced"), "");
  ASSERT_NE(launchd_->waitFor("Job zvdaemon (pid " + std::to_string(first) + ")"), "");
  EXPECT_EQ(version(Parameters::kDaemonMachService), 4);
  pid_t second = launchtest::pidIn(launchd_->waitFor("Started job zvdaemon"));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

TEST_F(BlessingTest, OnlyAnAuthorizedClientMayBless) {
  identities_.registerSelf("io.zelvoxa.variant.orvelfs.app");
  int status = -1;
  auto authorization = launchd::Authorization::create(status);
  ASSERT_TRUE(authorization);
  EXPECT_EQ(status, 0);
  EXPECT_THROW(blesser().bless("zvdaemon", &*authorization), launchd::BlessError);
  EXPECT_THROW(blesser().bless("zvdaemon", nullptr), launchd::BlessError);
  EXPECT_FALSE(fs::exists(helpers() / "zvdaemon"));
  EXPECT_FALSE(fs::exists(jobs() / "zvdaemon.plist"));
  EXPECT_TRUE(fs::is_empty(helpers()));

  identities_.registerSelf("zvinstaller");
  // A helper whose lists name another label is not installed under it.
  fs::copy_file(ZVBROKER_PATH, prefix_ / "host" / "LaunchServices" / "zvdaemon", fs::copy_options::overwrite_existing);
  EXPECT_THROW(blesser().bless("zvdaemon", &*authorization), launchd::BlessError);
  EXPECT_THROW(blesser().bless("../zvdaemon", &*authorization), launchd::BlessError);
  EXPECT_FALSE(fs::exists(helpers() / "zvdaemon"));
}

} // namespace
} // namespace ZVInstaller
