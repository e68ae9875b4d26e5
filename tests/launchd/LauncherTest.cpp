#include "LaunchdProcess.h"
#include "TestIdentities.h"

#include "launchd/EmbeddedPropertyList.h"
#include "launchd/JobDirectory.h"

#include "Common/LaunchServiceParameters.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace launchd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace Parameters = ZVCommon::LaunchServiceParameters;

using launchtest::pidIn;
using launchtest::versionIn;

class LauncherTest : public ::testing::Test {
protected:
  static fs::path makeRoot() {
    std::string pattern = (fs::temp_directory_path() / "zvlaunchd-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  ~LauncherTest() override {
    launchd_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "zvlaunchd serves root-owned services";
    client_ = identities_.install(SERVICE_TEST_CLIENT, "zvinstaller");
  }

  // Registers a service the way blessing does: its embedded launchd list, with the
  // installed program and the test's private roots as its arguments.
  void registerJob(const std::string& executable, std::vector<std::string> options) {
    auto embedded = EmbeddedPropertyList::read(executable, EmbeddedPropertyList::kLaunchdSection);
    ASSERT_TRUE(embedded);
    plist_t job = nullptr;
    plist_from_memory(embedded->data(), static_cast<uint32_t>(embedded->size()), &job);
    ASSERT_NE(job, nullptr);
    plist_t arguments = plist_new_array();
    plist_array_append_item(arguments, plist_new_string(executable.c_str()));
    options.insert(options.end(), {"--mach-services", mach().string(), "--identities", identities_.root().string()});
    for (const auto& option : options) plist_array_append_item(arguments, plist_new_string(option.c_str()));
    plist_dict_set_item(job, "ProgramArguments", arguments);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(job, &xml, &length);
    std::string text(xml, length);
    plist_to_xml_free(xml);
    plist_t label = plist_dict_get_item(job, "Label");
    std::string name = plist_get_string_ptr(label, nullptr);
    plist_free(job);
    JobDirectory(jobs()).install(name, text);
  }
  void registerDaemon() {
    registerJob(ZVDAEMON_PATH, {"--images", (root_ / "images").string(), "--volumes", (root_ / "Volumes").string()});
  }
  void registerBroker() { registerJob(ZVBROKER_PATH, {}); }

  launchtest::LaunchdProcess& start() {
    launchd_ = std::make_unique<launchtest::LaunchdProcess>(std::vector<std::string>{
        ZVLAUNCHD_PATH, "--jobs", jobs().string(), "--mach-services", mach().string(), "--throttle-interval", "0"});
    return *launchd_;
  }

  // "version" of `service`, asked by the registered installer.
  launchtest::ProgramRun version(const char* service) { return launchtest::askVersion(client_, mach(), service); }

  fs::path jobs() const { return root_ / "jobs"; }
  fs::path mach() const { return root_ / "mach"; }

  fs::path root_ = makeRoot();
  launchtest::TestIdentities identities_{root_};
  fs::path client_;
  std::unique_ptr<launchtest::LaunchdProcess> launchd_;
};

TEST_F(LauncherTest, StartsEachServiceOnItsFirstConnectionAndStopsItsJobsWhenStopped) {
  registerDaemon();
  registerBroker();
  auto& launchd = start();
  ASSERT_NE(launchd.waitFor(std::string("Listening on ") + Parameters::kBrokerMachService), "");
  ASSERT_NE(launchd.waitFor(std::string("Listening on ") + Parameters::kDaemonMachService), "");
  EXPECT_EQ(launchd.seen("Started job"), 0u);

  auto daemonVersion = version(Parameters::kDaemonMachService);
  ASSERT_EQ(versionIn(daemonVersion), 4) << daemonVersion.output;
  std::string started = launchd.waitFor("Started job zvdaemon");
  ASSERT_NE(started, "");
  EXPECT_EQ(launchd.seen("Started job zvbroker"), 0u);

  auto brokerVersion = version(Parameters::kBrokerMachService);
  ASSERT_EQ(versionIn(brokerVersion), 4) << brokerVersion.output;
  ASSERT_NE(launchd.waitFor("Started job zvbroker"), "");

  // A running job serves further clients itself.
  EXPECT_EQ(versionIn(version(Parameters::kDaemonMachService)), 4);
  EXPECT_EQ(launchd.seen("Started job zvdaemon"), 1u);

  int status = launchd.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(::kill(pidIn(started), 0), 0);
  EXPECT_FALSE(fs::exists(mach() / Parameters::kDaemonMachService));
  EXPECT_FALSE(fs::exists(mach() / Parameters::kBrokerMachService));
}

TEST_F(LauncherTest, AJobThatEndedIsStartedAgainByTheNextClient) {
  registerDaemon();
  auto& launchd = start();
  ASSERT_NE(launchd.waitFor("Listening on"), "");
  ASSERT_EQ(versionIn(version(Parameters::kDaemonMachService)), 4);
  pid_t first = pidIn(launchd.waitFor("Started job zvdaemon"));
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_NE(launchd.waitFor("was killed by signal 9"), "");

  auto again = version(Parameters::kDaemonMachService);
  ASSERT_EQ(versionIn(again), 4) << again.output;
  pid_t second = pidIn(launchd.waitFor("Started job zvdaemon"));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

TEST_F(LauncherTest, AJobRegisteredWhileRunningIsServedAndOneUnregisteredIsGone) {
  auto& launchd = start();
  registerBroker();
  ASSERT_NE(launchd.waitFor("Loaded job zvbroker"), "");
  auto answer = version(Parameters::kBrokerMachService);
  ASSERT_EQ(versionIn(answer), 4) << answer.output;
  pid_t broker = pidIn(launchd.waitFor("Started job zvbroker"));

  JobDirectory(jobs()).remove("zvbroker");
  ASSERT_NE(launchd.waitFor("Unloaded job zvbroker"), "");
  ASSERT_NE(launchd.waitFor("Job zvbroker (pid " + std::to_string(broker) + ")"), "");
  EXPECT_EQ(version(Parameters::kBrokerMachService).status, 3);
}

TEST_F(LauncherTest, AnUntrustedJobIsNeverStarted) {
  registerBroker();
  ::chmod((jobs() / "zvbroker.plist").c_str(), 0666);
  registerDaemon();
  auto& launchd = start();
  ASSERT_NE(launchd.waitFor("Ignoring job file zvbroker.plist"), "");
  ASSERT_NE(launchd.waitFor("Listening on"), "");
  EXPECT_EQ(version(Parameters::kBrokerMachService).status, 3);
}


// The services log into the same pipe: it is read while nobody waits for a line, or a
// writer stops once 64 KiB fill it. A process left holding the pipe does not keep the
// reader from ending.
TEST(LaunchdProcessTest, ReadsItsOutputWhileNobodyWaitsForIt) {
  std::string pattern = (fs::temp_directory_path() / "launchd-process-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path marker = root / "written", straggler = root / "straggler";
  const std::string script = "sleep 60 & echo $! > " + straggler.string() +
                             "; pad=$(printf '%0100d' 0); i=0; while [ $i -lt 2000 ]; do echo \"line $i $pad\" >&2; "
                             "i=$((i + 1)); done; : > " + marker.string() + "; exec sleep 60";
  {
    launchtest::LaunchdProcess process({"/bin/sh", "-c", script});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 20);
    EXPECT_TRUE(fs::exists(marker)) << "the writer stopped after " << process.linesRead() << " lines";
    EXPECT_NE(process.waitFor("line 1999 ", 10s), "");
    EXPECT_EQ(process.linesRead(), 2000u);
  }
  std::ifstream pidFile(straggler);
  pid_t pid = 0;
  if (pidFile >> pid && pid > 0) ::kill(pid, SIGKILL);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

} // namespace
} // namespace launchd
