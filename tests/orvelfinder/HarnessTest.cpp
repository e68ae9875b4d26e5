/*
 * Runs the harness program as a child process on small scripts and checks its exit status,
 * standard output and standard error. The fixture writes each script to a temporary file and keeps
 * two fake daemons in the test process: one lists the ports, the other is the linked daemon, which
 * the child reaches over HTTP. Replies therefore have to be set before a script is played. The
 * tests cover a full session, a command that fails midway, and scripts refused before anything
 * runs.
 */
#include "FakeDaemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable; it is passed on so that the child
// inherits the test's environment.
extern char** environ;

namespace orvelfinder::testing {
namespace {

// A status of -1 stands for a child that did not exit normally, for example one ended by a signal.
struct HarnessRun {
  int status = -1;
  std::string output;
  std::string error;
};

// A file that cannot be opened gives an empty string, not an error.
std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the harness with its standard output and error in files, so neither can block it.
HarnessRun runHarness(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ORVELFINDER_HARNESS);
  std::vector<char*> argv;
  // These pointers lead into the strings of arguments, so the vector must not change from here
  // until the child has been started.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The process id keeps test processes running side by side apart. Within one process the runs
  // follow each other, and O_TRUNC clears what an earlier run left.
  const auto base = std::filesystem::temp_directory_path() / ("orvelfinder-harness-run-" + std::to_string(::getpid()));
  const auto out = base.string() + ".out", err = base.string() + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input the child reads end of file at once and cannot wait for a terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not report through errno, so the result
  // is compared with 0.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the harness");
  int status = 0;
  // A signal can interrupt the wait before the child has ended, in which case it is simply
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  HarnessRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = contentsOf(out);
  run.error = contentsOf(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

class HarnessTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name together give each test its own script file.
    scriptPath = std::filesystem::temp_directory_path() /
                 ("orvelfinder-harness-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    discovery.listPorts({daemon.port()});
    daemon.linked("/Volumes/Orvel", "X");
    daemon.pins(nlohmann::json::array());
  }
  void TearDown() override { std::filesystem::remove(scriptPath); }

  HarnessRun play(const std::string& script) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the harness opens it.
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
  // Expected texts ending in a line break must match up to the end of the line. The others stop
  // where a value varies between runs or machines, such as the port or an image path.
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

TEST_F(HarnessTest, AFailingCommandStopsTheScriptWithAnErrorOnStandardError) {
  const auto run = play("menu\nchoose Fly\npasteboard\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error, "error: line 2: no such menu item: choose Fly\n");
  EXPECT_EQ(run.output.find("pasteboard:"), std::string::npos) << run.output;
}

// A script that cannot be played is refused whole, before the extension is set up (which
// would ask for daemons at once).
TEST_F(HarnessTest, AScriptThatCannotBePlayedIsRefusedBeforeTheExtensionStarts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"menu\nfly away\n", "error: line 2: unknown command: fly away\n"},
      {"wait soon\n", "error: line 1: wait takes a number of seconds from 0 to 31536000: wait soon\n"},
      {"wait 1e300\n", "error: line 1: wait takes a number of seconds from 0 to 31536000: wait 1e300\n"},
      {"wait -1\n", "error: line 1: wait takes a number of seconds from 0 to 31536000: wait -1\n"},
      {"wait 2s\n", "error: line 1: wait takes a number of seconds from 0 to 31536000: wait 2s\n"},
      {"# fine\nselect \"/Volumes/Orvel/a b\n", "error: line 2: unterminated quote: select \"/Volumes/Orvel/a b\n"},
      {"menu desk\n", "error: line 1: unknown menu kind: menu desk\n"},
  };
  for (const auto& [script, error] : cases) {
    const auto run = play(script);
    EXPECT_EQ(run.status, 1) << script;
    EXPECT_EQ(run.error, error) << script;
    // The first script starts with a valid "menu"; empty output proves that not even this line was
    // played.
    EXPECT_EQ(run.output, "") << script;
  }
  // Setting up the extension asks for the port list at once, so zero requests means that it was
  // never set up.
  EXPECT_EQ(discovery.requests().size(), 0u);

  const auto directory = runHarness({"--manual-clock", "--discovery", discovery.discoveryAddress(), "/tmp"});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.error, "error: cannot read /tmp: it is a directory\n");
  const auto missing = runHarness({"--discovery", discovery.discoveryAddress(), scriptPath.string() + ".missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.error, "error: cannot read " + scriptPath.string() + ".missing: No such file or directory\n");
  EXPECT_EQ(discovery.requests().size(), 0u);
}

} // namespace
} // namespace orvelfinder::testing
