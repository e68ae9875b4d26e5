// A file system that dies or hangs in its init: the attempt ends at once (not at the mount
// timeout) with one "Failed to mount" line, the starting command returns, nothing is left,
// and the same mount point mounts again right after. Foreground and background.
#include "RoadTest.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

// Far below the mount timeout (60 s), which is what ended these attempts before.
constexpr auto kPrompt = 15s;

class DyingInitRoad : public RoadTest {
protected:
  void TearDown() override {
    for (const char* name : {"CMAIN_INIT_ENDS", "CMAIN_INIT_SLEEP"}) ::unsetenv(name);
    RoadTest::TearDown();
  }

  static bool says(const ExampleProcess& process, const std::string& text) {
    return process.errors().find(text) != std::string::npos;
  }

  // The mount point serves again: a well file system mounts on it and is unmounted.
  void expectMountsAgain(const fs::path& m) {
    for (const char* name : {"CMAIN_INIT_ENDS", "CMAIN_INIT_SLEEP"}) ::unsetenv(name);
    ExampleProcess& again = start(kCMainProgram, {"-f", m.string()});
    ASSERT_TRUE(eventually([&] { return isMounted(m); }, kMountBound)) << again.errors();
    unmount(again);
  }
};

struct Ending {
  const char* name;
  const char* how; // CMAIN_INIT_ENDS
  bool foreground;
};

TEST_F(DyingInitRoad, AFileSystemThatDiesInInitEndsTheAttemptAtOnce) {
  for (const Ending& c : {Ending{"abort-fg", "abort", true}, Ending{"exit-fg", "exit", true},
                          Ending{"abort-bg", "abort", false}, Ending{"exit-bg", "exit", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path m = world_->volumes() / c.name;
    ::setenv("CMAIN_INIT_ENDS", c.how, 1);
    std::vector<std::string> arguments{m.string()};
    if (c.foreground) arguments.insert(arguments.begin(), "-f");
    ExampleProcess& process = start(kCMainProgram, arguments);
    auto status = process.wait(kPrompt);
    ASSERT_TRUE(status) << "the starting command did not return: " << process.errors();
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << process.errors();
    const std::string line = "Failed to mount " + m.string() + ": the file system ended before its volume was mounted";
    EXPECT_TRUE(eventually([&] { return says(process, line); }, kPrompt)) << process.errors();
    EXPECT_TRUE(eventually([&] { return mountPrograms().empty(); }, kPrompt)) << "the mount program stays";
    expectNothingLeft(kPrompt);
    EXPECT_FALSE(says(process, "already being mounted")) << process.errors();
    expectMountsAgain(m);
  }
}

// A file system whose init never returns: the starting command says what it waits for, and
// a SIGTERM to it (not to the mount program) ends the attempt and the command.
TEST_F(DyingInitRoad, AFileSystemHungInInitAnswersSigterm) {
  for (bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    const fs::path m = world_->volumes() / (foreground ? "hung-fg" : "hung-bg");
    ::setenv("CMAIN_INIT_SLEEP", "300", 1);
    std::vector<std::string> arguments{m.string()};
    if (foreground) arguments.insert(arguments.begin(), "-f");
    ExampleProcess& process = start(kCMainProgram, arguments);
    const std::string waits = "fuse: the mount of " + m.string() + " waits for the file system's init to return";
    ASSERT_TRUE(eventually([&] { return says(process, waits); }, kPrompt)) << process.errors();
    process.signal(SIGTERM);
    auto status = process.wait(kPrompt);
    ASSERT_TRUE(status) << "SIGTERM did not end the starting command: " << process.errors();
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << process.errors();
    EXPECT_TRUE(eventually([&] { return says(process, "Failed to mount " + m.string()); }, kPrompt))
        << process.errors();
    EXPECT_TRUE(eventually([&] { return mountPrograms().empty(); }, kPrompt)) << "the mount program stays";
    expectNothingLeft(kPrompt);
    expectMountsAgain(m);
  }
}

} // namespace
} // namespace roadtest
