/*
 * Installs the real helper programs below a temporary prefix and checks the outcome in the file
 * system, the group database, the identity registry and zvlaunchd's log. The fixture copies the
 * helpers into the host's source directory, registers two caller programs and starts zvlaunchd on
 * the job directory. A test then runs the installer's side as a separate process, which rebuilds
 * the same layout from its arguments. Without root the tests are skipped.
 */
#include "BlessingLayout.h"

#include "../launchd/LaunchdProcess.h"
#include "../launchd/TestIdentities.h"

#include "Common/LaunchServiceParameters.h"

#include "launchd/Blesser.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZVInstaller {
namespace {

namespace fs = std::filesystem;
namespace Parameters = ZVCommon::LaunchServiceParameters;

// A temporary prefix holding the host's bundled helpers, the privileged helper directory,
// the job directory, the registry and the Mach services; zvlaunchd serves its jobs. The
// installer's side runs as a registered "zvinstaller", set-group-ID to its group; the
// services are asked for their version by a registered host application.
class BlessingTest : public ::testing::Test {
protected:
  static fs::path makePrefix() {
    std::string pattern = (fs::temp_directory_path() / "zvbless-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "blessing needs root";
    fs::create_directories(layout_.sources());
    // The helpers are copied because a test later overwrites one of these sources; the built
    // programs stay as they are.
    fs::copy_file(ZVDAEMON_PATH, layout_.sources() / "zvdaemon");
    fs::copy_file(ZVBROKER_PATH, layout_.sources() / "zvbroker");
    installer_ = identities_.install(BLESSING_TEST_CALLER, "zvinstaller");
    host_ = identities_.install(SERVICE_TEST_CLIENT, "io.zelvoxa.variant.orvelfs.app");
    launchd_ = std::make_unique<launchtest::LaunchdProcess>(
        std::vector<std::string>{ZVLAUNCHD_PATH, "--jobs", layout_.jobs().string(), "--mach-services",
                                 layout_.mach().string(), "--throttle-interval", "0"});
  }
  ~BlessingTest() override {
    // zvlaunchd goes before the groups and directories its jobs use; after a skipped SetUp the
    // pointer is null and nothing happens.
    launchd_.reset();
    // The groups blessing made for the helpers.
    for (const char* label : {"zvdaemon", "zvbroker"}) {
      std::string name = layout_.groupPrefix + label;
      if (::getgrnam(name.c_str())) xpctest::runAccountTool({"/usr/sbin/groupdel", name});
    }
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
  }

  // Runs the installer's side from `caller`: "install" or "bless <label>".
  launchtest::ProgramRun call(const fs::path& caller, const std::string& operation, const std::string& argument) {
    // The order is fixed by the argv of BlessingTestCaller: operation, prefix, registry, group
    // prefix, argument. It exits with 64 unless it gets exactly these five.
    return launchtest::runProgram({caller.string(), operation, prefix_.string(), identities_.root().string(),
                                   layout_.groupPrefix, argument});
  }
  launchtest::ProgramRun install(bool force) { return call(installer_, "install", force ? "1" : "0"); }

  std::optional<long> version(const char* service) {
    auto answer = launchtest::askVersion(host_, layout_.mach(), service);
    EXPECT_EQ(answer.status, 0) << answer.output;
    return launchtest::versionIn(answer);
  }

  gid_t groupOf(const std::string& label) const {
    group* entry = ::getgrnam((layout_.groupPrefix + label).c_str());
    return entry ? entry->gr_gid : static_cast<gid_t>(-1);
  }

  // Members are initialized in the order declared: identities_ and layout_ are built from prefix_,
  // so it has to come first.
  fs::path prefix_ = makePrefix();
  launchtest::TestIdentities identities_{prefix_};
  // The process id keeps the groups of test processes running at once apart, as the group database
  // is shared by the whole system: process 4242 uses orvelfs-test-4242-zvdaemon.
  blessingtest::BlessingLayout layout_{prefix_, identities_.root(), "orvelfs-test-" + std::to_string(::getpid()) + "-"};
  fs::path installer_, host_;
  std::unique_ptr<launchtest::LaunchdProcess> launchd_;
};

TEST_F(BlessingTest, AnInstalledDaemonIsStartedOnDemandAndAReinstallReplacesTheRunningOne) {
  // The broker's group is there already and is taken as it is; the daemon's is made.
  xpctest::TestAccount brokerGroup(xpctest::TestAccount::Kind::group, "zvbroker");
  ASSERT_TRUE(brokerGroup.valid());
  ASSERT_EQ(brokerGroup.name(), layout_.groupPrefix + "zvbroker");
  ASSERT_EQ(groupOf("zvdaemon"), static_cast<gid_t>(-1));

  auto installed = install(false);
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(groupOf("zvbroker"), brokerGroup.gid());
  for (const char* name : {"zvdaemon", "zvbroker"}) {
    struct stat info {};
    ASSERT_EQ(::stat((layout_.helpers() / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, 0u);
    // 07777 strips the file type; 02755 is set-group-ID plus rwxr-xr-x. A running helper thus
    // takes on the file's group, and the registry lookup below turns that group into an identity.
    EXPECT_EQ(info.st_mode & 07777, 02755u) << name;
    ASSERT_NE(groupOf(name), static_cast<gid_t>(-1)) << name;
    EXPECT_EQ(info.st_gid, groupOf(name)) << name;
    EXPECT_TRUE(fs::exists(layout_.jobs() / (std::string(name) + ".plist")));
    std::string reason;
    auto entry = xpc::IdentityRegistry(identities_.root(), 0).findByGroup(groupOf(name), reason);
    ASSERT_TRUE(entry) << name << ": " << reason;
    EXPECT_EQ(entry->signingIdentifier, name);
    EXPECT_EQ(entry->teamIdentifier, launchtest::kTeam);
    EXPECT_EQ(entry->executable, layout_.helpers() / name);
  }
  ASSERT_TRUE(launchd_->logs("Loaded job zvdaemon (" + (layout_.helpers() / "zvdaemon").string() + ")"));
  ASSERT_TRUE(launchd_->logs("Loaded job zvbroker (" + (layout_.helpers() / "zvbroker").string() + ")"));
  EXPECT_EQ(version(Parameters::kDaemonMachService), 4);
  pid_t first = launchtest::pidIn(launchd_->waitFor("Started job zvdaemon"));
  EXPECT_GT(first, 0);

  // Both answer 4 now: nothing to do.
  auto again = install(false);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("Privileged helper zvdaemon is up to date"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("Privileged helper zvbroker is up to date"), std::string::npos) << again.output;

  // A forced install replaces the running daemon: the next client starts the new one.
  auto forced = install(true);
  ASSERT_EQ(forced.status, 0) << forced.output;
  ASSERT_NE(launchd_->waitFor("Program of job zvdaemon was replaced"), "");
  // The old pid has to show up in zvlaunchd's log before the version is asked again; a query sent
  // sooner could be answered by the old process.
  ASSERT_NE(launchd_->waitFor("Job zvdaemon (pid " + std::to_string(first) + ")"), "");
  EXPECT_EQ(version(Parameters::kDaemonMachService), 4);
  pid_t second = launchtest::pidIn(launchd_->waitFor("Started job zvdaemon"));
  EXPECT_GT(second, 0);
  // A version of 4 alone proves nothing, as the old and the new program are the same; the
  // different pid shows a restart.
  EXPECT_NE(second, first);
}

TEST_F(BlessingTest, ConcurrentBlessingsOfOneLabelAllInstallAnIntactHelper) {
  std::vector<std::future<launchtest::ProgramRun>> runs;
  for (int i = 0; i < 6; ++i) {
    // launch::async gives each run its own thread, which blocks until its caller process ends, so
    // six separate processes compete for one label.
    runs.push_back(std::async(std::launch::async, [this] { return call(installer_, "bless", "zvdaemon"); }));
  }
  for (auto& run : runs) {
    auto done = run.get();
    EXPECT_EQ(done.status, 0) << done.output;
  }
  std::ifstream installed(layout_.helpers() / "zvdaemon", std::ios::binary), shipped(ZVDAEMON_PATH, std::ios::binary);
  std::string installedBytes{std::istreambuf_iterator<char>(installed), {}};
  std::string shippedBytes{std::istreambuf_iterator<char>(shipped), {}};
  // A plain comparison keeps two whole binaries out of the failure message, where EXPECT_EQ would
  // print them.
  EXPECT_TRUE(installedBytes == shippedBytes) << "the installed helper is not the shipped one";
  // Nothing but the helper is left behind.
  std::vector<std::string> names;
  // A temporary file left by one of the six runs would show up here as a second name and break the
  // comparison.
  for (const auto& entry : fs::directory_iterator(layout_.helpers())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"zvdaemon"});
  std::string reason;
  EXPECT_TRUE(xpc::IdentityRegistry(identities_.root(), 0).findByGroup(groupOf("zvdaemon"), reason)) << reason;
}

TEST_F(BlessingTest, OnlyAnAuthorizedClientMayBless) {
  // The host application is registered, but only the installer is an authorized client.
  auto host = identities_.install(BLESSING_TEST_CALLER, "io.zelvoxa.variant.orvelfs.app");
  auto refused = call(host, "bless", "zvdaemon");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("is not an authorized client of zvdaemon"), std::string::npos) << refused.output;
  // Without the group bit the caller is nobody.
  fs::path plain = prefix_ / "identified" / "plain";
  xpctest::installExecutable(BLESSING_TEST_CALLER, plain, std::nullopt);
  auto unknown = call(plain, "bless", "zvdaemon");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.output.find("the caller's identity is unknown"), std::string::npos) << unknown.output;
  // Called in this process to pass a null authorization, which the caller program cannot do: it
  // stops when it fails to create one.
  EXPECT_THROW(launchd::Blesser(layout_.blesserOptions()).bless("zvdaemon", nullptr), launchd::BlessError);
  EXPECT_FALSE(fs::exists(layout_.helpers() / "zvdaemon"));
  EXPECT_FALSE(fs::exists(layout_.jobs() / "zvdaemon.plist"));
  // is_empty throws for a missing directory, so the helper directory must exist here, with no
  // partly written file under another name.
  EXPECT_TRUE(fs::is_empty(layout_.helpers()));
  EXPECT_EQ(groupOf("zvdaemon"), static_cast<gid_t>(-1));

  // A helper whose lists name another label is not installed under it.
  fs::copy_file(ZVBROKER_PATH, layout_.sources() / "zvdaemon", fs::copy_options::overwrite_existing);
  // The caller is the authorized installer again, so the refusal comes from the content: the
  // broker's program lies under the daemon's file name.
  auto misnamed = call(installer_, "bless", "zvdaemon");
  EXPECT_EQ(misnamed.status, 1);
  EXPECT_NE(misnamed.output.find("is not the helper its lists name"), std::string::npos) << misnamed.output;
  // Joined to the helper directory, this label would point to zvdaemon directly below the prefix,
  // outside that directory.
  auto escaping = call(installer_, "bless", "../zvdaemon");
  EXPECT_EQ(escaping.status, 1);
  EXPECT_NE(escaping.output.find("is not a valid label"), std::string::npos) << escaping.output;
  EXPECT_FALSE(fs::exists(layout_.helpers() / "zvdaemon"));
}

} // namespace
} // namespace ZVInstaller
