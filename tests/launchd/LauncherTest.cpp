/*
 * Runs the real zvlaunchd with real services and watches it through its log and the answers a
 * client gets. A fixture test registers jobs in a private directory, starts the launcher and asks
 * a service for its version, which makes the launcher start the job. The log lines keep the test
 * in step: a wait passes over lines for good, so waits have to follow the order in which the lines
 * are written. Two tests use no fixture: one starts a service directly, the other checks the
 * helper that reads the log.
 */
#include "LaunchdProcess.h"
#include "TestIdentities.h"

#include "launchd/EmbeddedPropertyList.h"
#include "launchd/JobDirectory.h"

#include "support/UniqueFd.h"

#include "Common/LaunchServiceParameters.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  // zvlaunchd is stopped before its directories go, as it and its jobs use them. The error_code
  // form keeps remove_all from throwing out of a destructor.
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
    // The dictionary takes over the array, so freeing `job` frees it too. No Program is set: the
    // parser takes the first argument, the executable, as the program.
    plist_dict_set_item(job, "ProgramArguments", arguments);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(job, &xml, &length);
    std::string text(xml, length);
    plist_to_xml_free(xml);
    // The label's text belongs to `job`, so it is copied before the free. It also names the file,
    // because a list whose file name differs from its label is ignored.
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
  // The broker is waited for first because its line is expected first, though it was registered
  // second. The other way round, the wait for the daemon would pass over the broker's line.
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

  // stop() gives the raw wait status. A normal exit with 0 shows that zvlaunchd ended by itself on
  // SIGTERM and did not have to be killed.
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
  // pidIn gives -1 when there is no pid, and kill(-1, SIGKILL) as root would hit nearly every
  // process on the machine.
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // The next client must come only after zvlaunchd has noticed the death, or it could connect
  // while the job still counts as running.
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
  // A second, trusted job: its Listening line shows that the launcher went on after the ignored
  // file, so the broker is not missing merely because nothing is served.
  registerDaemon();
  auto& launchd = start();
  ASSERT_NE(launchd.waitFor("Ignoring job file zvbroker.plist"), "");
  ASSERT_NE(launchd.waitFor("Listening on"), "");
  EXPECT_EQ(version(Parameters::kBrokerMachService).status, 3);
}


// Whether the process behind `pidfd` ends within `timeout`.
bool endsWithin(int pidfd, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when its process ends, which also works for one that is not a child
  // of the test, where waitpid cannot. A timeout or a poll error gives false.
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
}

// The kernel forgets zvlaunchd's request for a death signal when a set-group-ID job
// starts: the job asks again, so that it ends with the zvlaunchd that started it.
TEST_F(LauncherTest, ASetGroupIdJobEndsWithTheLauncherThatStartedIt) {
  registerJob(identities_.install(ZVBROKER_PATH, "zvbroker"), {});
  auto& launchd = start();
  ASSERT_NE(launchd.waitFor("Listening on"), "");
  ASSERT_EQ(versionIn(version(Parameters::kBrokerMachService)), 4);
  pid_t broker = pidIn(launchd.waitFor("Started job zvbroker"));
  ASSERT_GT(broker, 0);
  // The pidfd is taken while the broker runs, so that it keeps meaning this process even if the
  // pid is used again later.
  support::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, broker, 0)));
  ASSERT_TRUE(pidfd) << std::strerror(errno);

  ::kill(launchd.pid(), SIGKILL);
  EXPECT_TRUE(endsWithin(pidfd.get(), 10s)) << "zvbroker outlives zvlaunchd";
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

// zvlaunchd may die between a job's start and its request for the signal: a job whose
// parent is no longer the launcher that started it ends at once instead of serving alone.
TEST(SocketActivationTest, AJobWhoseLauncherHasGoneEndsAtOnce) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  std::string pattern = (fs::temp_directory_path() / "zvlaunchd-gone-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  std::vector<std::string> arguments{ZVBROKER_PATH, "--mach-services", (root / "mach").string(), "--identities",
                                     (root / "identities").string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string launcher = "LISTEN_LAUNCHER_PID=" + std::to_string(gone);
  // Room is set aside before the fork because envp keeps a pointer into it; the child only fills
  // it in. "LISTEN_PID=" and ten digits with the final null take 22 of the 40 bytes.
  std::string listenPid(40, '\0');
  char fdCount[] = "LISTEN_FDS=0";
  char* envp[] = {launcher.data(), listenPid.data(), fdCount, nullptr};
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t job = ::fork();
  if (job == 0) {
    // As a launcher names its job: by the pid it has once forked.
    std::snprintf(listenPid.data(), listenPid.size(), "LISTEN_PID=%d", static_cast<int>(::getpid()));
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(err[1]);
  ASSERT_GT(job, 0);
  support::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, job, 0)));
  bool ended = pidfd && endsWithin(pidfd.get(), 10s);
  // Killed before waitpid, which has no timeout and would hang on a job that goes on serving.
  if (!ended) ::kill(job, SIGKILL);
  int status = 0;
  ::waitpid(job, &status, 0);
  std::string said;
  char chunk[512];
  for (ssize_t count; (count = ::read(err[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(count));
  ::close(err[0]);
  std::error_code ignored;
  fs::remove_all(root, ignored);

  ASSERT_TRUE(ended) << "the job serves without its launcher";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(said.find("the launcher that started it has gone"), std::string::npos) << said;
}

// The services log into the same pipe: it is read while nobody waits for a line, or a
// writer stops once 64 KiB fill it. A process left holding the pipe does not keep the
// reader from ending.
TEST(LaunchdProcessTest, ReadsItsOutputWhileNobodyWaitsForIt) {
  std::string pattern = (fs::temp_directory_path() / "launchd-process-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path marker = root / "written", straggler = root / "straggler";
  // The background sleep inherits standard error and so holds the pipe open after the shell ends.
  // The 2000 lines of over 100 characters make about 220 KB, more than three times the 64 KiB of
  // the pipe, so the marker appears only if somebody reads. `exec` lets SIGTERM reach the last
  // sleep, not a shell waiting for it.
  const std::string script = "sleep 60 & echo $! > " + straggler.string() +
                             "; pad=$(printf '%0100d' 0); i=0; while [ $i -lt 2000 ]; do echo \"line $i $pad\" >&2; "
                             "i=$((i + 1)); done; : > " + marker.string() + "; exec sleep 60";
  {
    // The block ends the process object while the straggler still holds the pipe, so its
    // destructor returns promptly only if the reader can be told to end.
    launchtest::LaunchdProcess process({"/bin/sh", "-c", script});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 20);
    EXPECT_TRUE(fs::exists(marker)) << "the writer stopped after " << process.linesRead() << " lines";
    // The marker may exist before the reader has taken in the last bytes, so the last line, 1999,
    // is awaited before all 2000 are counted.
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
