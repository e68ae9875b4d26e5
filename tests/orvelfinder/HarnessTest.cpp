#include "FakeDaemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvelfinder::testing {
namespace {

struct HarnessRun {
  int status = -1;
  std::string output;
};

HarnessRun runHarness(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ORVELFINDER_HARNESS);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  HarnessRun run;
  if (spawned != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start the harness");
  }
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class HarnessTest : public ::testing::Test {
protected:
  void SetUp() override {
    scriptPath = std::filesystem::temp_directory_path() /
                 ("orvelfinder-harness-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    discovery.listPorts({daemon.port()});
    daemon.linked("/Volumes/Orvel", "X");
    daemon.pins(nlohmann::json::array());
  }
  void TearDown() override { std::filesystem::remove(scriptPath); }

  HarnessRun play(const std::string& script) {
    std::ofstream(scriptPath) << script;
    return runHarness({"--manual-clock", "--discovery", discovery.discoveryAddress(), scriptPath.string()});
  }

  std::filesystem::path scriptPath;
  FakeDaemon discovery;
  FakeDaemon daemon;
};

TEST_F(HarnessTest, PlaysFinderAndPrintsWhatTheExtensionAsks) {
  daemon.states({{"docs/a.txt", {{"IsDirty", "yes"}}}});
  daemon.on("GET", "/fsEntry?path=docs%2Fa%20b%2Etxt", FakeDaemon::Reply{200, R"({"id":5,"type":"file"})"});
  const auto run = play(
      "# a session\n"
      "badge /Volumes/Orvel/docs/a.txt\n"
      "wait 1\n"
      "badge-of /Volumes/Orvel/docs/a.txt\n"
      "select \"/Volumes/Orvel/docs/a b.txt\"\n"
      "menu\n"
      "choose \"Copy link\"\n"
      "pasteboard\n");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {
           "host: setBadgeImage 1 ",
           "host: setDirectoryURLs {file:///Volumes/Orvel}\n",
           "log: ORVEL: Added daemon with endpoint: http://127.0.0.1:",
           "host: setBadgeIdentifier 1 file:///Volumes/Orvel/docs/a.txt\n",
           "badge-of file:///Volumes/Orvel/docs/a.txt: 1\n",
           "menu item: Pin [startPinningAction:]",
           "menu item: Copy link [getOrvelnetAction:]",
           "pasteboard: orvel://X/file/5/a%20b%2Etxt?reveal=true\n",
       }) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
}

TEST_F(HarnessTest, ABadCommandStopsTheScriptWithAnError) {
  const auto run = play("menu\nfly away\npasteboard\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("error: unknown command: fly away"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("pasteboard:"), std::string::npos) << run.output;
}

} // namespace
} // namespace orvelfinder::testing
