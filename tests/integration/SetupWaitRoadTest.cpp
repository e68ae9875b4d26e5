// How long a mount's set-up may take: a slow file system that answers mounts as long as
// the whole attempt fits in zvfskitd's mount timeout; one that never answers is ended by
// that timeout; a user who gives up on the mount ends the attempt at once. Each leaves
// nothing behind.
#include "RoadTest.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

// Sets the variables the test file system reads while a test runs.
class TestVariables {
public:
  TestVariables(std::initializer_list<std::pair<std::string, std::string>> variables) : variables_(variables) {
    for (const auto& [name, value] : variables_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~TestVariables() {
    for (const auto& [name, value] : variables_) ::unsetenv(name.c_str());
  }

private:
  std::vector<std::pair<std::string, std::string>> variables_;
};

class SetupWaitRoad : public RoadTest {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the road mounts with FUSE and loop devices, which needs root";
  }

  void makeWorld(std::chrono::seconds mountTimeout) {
    world_ = std::make_unique<RoadWorld>(builtPrograms(),
                                         std::vector<std::string>{"--users-may-allow-other", "--mount-timeout",
                                                                  std::to_string(mountTimeout.count())});
  }

  static bool says(const ExampleProcess& process, const std::string& text) {
    return process.errors().find(text) != std::string::npos;
  }
};

// Longer than the 30 s each set-up step used to be allowed.
constexpr auto kSlowStep = 32s;

// Each step of the set-up is slow and the root's first getattr slower than a step used to
// be allowed; together they fit in the mount timeout, so the volume mounts.
TEST_F(SetupWaitRoad, ASlowFileSystemMountsWithinTheMountTimeout) {
  makeWorld(90s);
  TestVariables slow{{"CMAIN_INIT_SLEEP", "2"},
                     {"CMAIN_STATFS_SLEEP", "2"},
                     {"CMAIN_GETATTR_SLEEP", std::to_string(kSlowStep.count())}};
  const fs::path m = world_->volumes() / "Slow";
  ExampleProcess& process = start(kCMainProgram, {"-f", m.string()});
  bool mounted = eventually([&] { return !process.running() || isMounted(m); }, 85s);
  ASSERT_TRUE(mounted && process.running()) << process.errors();
  for (const char* step : {"cmain: init woke", "cmain: statfs woke", "cmain: getattr woke"})
    EXPECT_TRUE(says(process, step)) << step << " missing: " << process.errors();
  EXPECT_TRUE(fs::is_directory(m));
  unmount(process);
}

// A file system that does not answer INIT within zvfskitd's mount timeout is ended by it,
// which the user is told about; the module, its device and the mount point made for it go
// while the file system still sleeps in its init. Once awake, it finds its mount failed.
TEST_F(SetupWaitRoad, AFileSystemThatDoesNotAnswerIsEndedByTheMountTimeout) {
  makeWorld(4s);
  TestVariables hung{{"CMAIN_INIT_SLEEP", "30"}};
  const fs::path m = world_->volumes() / "Hung";
  ExampleProcess& process = start(kCMainProgram, {"-f", m.string()});
  const std::string told = "did not report its mount within the mount timeout of 4000 ms (zvfskitd --mount-timeout)";
  ASSERT_TRUE(eventually([&] { return says(process, told); }, 20s)) << process.errors();
  EXPECT_FALSE(isMounted(m));
  expectNothingLeft(12s);
  EXPECT_TRUE(eventually([&] { return !fs::exists(m); }, 5s)) << "the mount point made for the mount stays";
  EXPECT_FALSE(says(process, "cmain: init woke")) << "the attempt ended only with the file system";
  auto status = process.wait(kEndBound);
  ASSERT_TRUE(status) << "the file system did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << ": " << process.errors();
}

// Giving up on a mount whose file system is deep in its init, by Ctrl-C (the terminal
// signals the file system and the mount program) or by a SIGTERM to the mount program
// alone, ends the attempt at once: well before the mount timeout, and before the init
// returns, nothing is left and the mount program says why in one line; the command fails.
TEST_F(SetupWaitRoad, InterruptingTheMountEndsTheAttemptAndLeavesNothing) {
  makeWorld(60s);
  TestVariables hung{{"CMAIN_INIT_SLEEP", "20"}};
  struct Case {
    const char* name;
    int signal;
    bool toFileSystem;
  };
  for (const Case& c : {Case{"ctrl-c", SIGINT, true}, Case{"sigterm", SIGTERM, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path m = world_->volumes() / c.name;
    ExampleProcess& process = start(kCMainProgram, {"-f", m.string()});
    ASSERT_TRUE(eventually([&] { return says(process, "cmain: init sleeps"); }, kMountBound)) << process.errors();
    std::vector<pid_t> programs = mountPrograms();
    ASSERT_EQ(programs.size(), 1u) << process.errors();
    ::kill(programs.front(), c.signal);
    if (c.toFileSystem) process.signal(c.signal);

    const std::string line = "Failed to mount " + m.string() + ": interrupted by SIG" + sigabbrev_np(c.signal);
    EXPECT_TRUE(eventually([&] { return says(process, line); }, 10s)) << process.errors();
    EXPECT_TRUE(eventually([&] { return mountPrograms().empty(); }, 5s)) << "the mount program does not end";
    EXPECT_FALSE(isMounted(m));
    expectNothingLeft(5s);
    EXPECT_TRUE(eventually([&] { return !fs::exists(m); }, 5s)) << "the mount point made for the mount stays";
    EXPECT_FALSE(says(process, "cmain: init woke")) << "the attempt ended only with the file system";

    auto status = process.wait(kEndBound);
    ASSERT_TRUE(status) << "the file system did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << ": " << process.errors();
  }
}

} // namespace
} // namespace roadtest
