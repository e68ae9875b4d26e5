// Volumes that cannot be set up, as root: a foreground low-level file system whose module
// dies while its volume is set up learns that its mount failed and exits with an error,
// even when its channel ends well before the mount program reports the failure; a file
// system whose root cannot be read is told so, not that its mount point is missing.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

const char* const kInodeFs = INODE_FS_PATH;

// Far below anything the road waits for by itself.
constexpr auto kPrompt = 15s;

class SetUpFailureRoad : public RoadTest {
protected:
  static bool says(const ExampleProcess& process, const std::string& text) {
    return process.errors().find(text) != std::string::npos;
  }
};

// Holds a process stopped for as long as it lives.
class Stopped {
public:
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

private:
  pid_t pid_;
};

TEST_F(SetUpFailureRoad, AForegroundLowLevelFileSystemWhoseModuleDiesExitsWithAnError) {
  const fs::path m = world_->volumes() / "ModuleDies";
  ExampleProcess& process = start(kInodeFs, {"--init-sleep=2", "-f", "-o", "backend=fskit", m.string()});
  ASSERT_TRUE(eventually([&] { return says(process, "inodefs: init sleeps"); }, kMountBound)) << process.errors();
  std::vector<pid_t> programs = mountPrograms();
  std::vector<pid_t> modules = world_->processesOf("zvfsmodule");
  ASSERT_EQ(programs.size(), 1u) << process.errors();
  ASSERT_EQ(modules.size(), 1u) << process.errors();

  // The mount program is held, so the failure reaches the file system only after its
  // channel ended and its init returned: the order in which a busy machine may deliver them.
  Stopped program(programs.front());
  ASSERT_EQ(::kill(modules.front(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return says(process, "inodefs: init woke"); }, kPrompt)) << process.errors();
  std::this_thread::sleep_for(1s);
  program.resume();

  auto status = process.wait(kPrompt);
  ASSERT_TRUE(status) << "the file system did not end: " << process.errors();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << ": " << process.errors();
  EXPECT_TRUE(says(process, "fuse: mount failed with error")) << process.errors();
  EXPECT_FALSE(isMounted(m));
  expectNothingLeft(kPrompt);
}

TEST_F(SetUpFailureRoad, AFileSystemWhoseRootCannotBeReadIsToldSo) {
  struct Case {
    const char* name;
    const char* fails; // CMAIN_ROOT_FAILS
    const char* told; // after "Failed to mount M: "
  };
  for (const Case& c :
       {Case{"enoent", "ENOENT", "the file system cannot give the attributes of its root directory: No such file or directory"},
        Case{"eio", "1", "the file system cannot give the attributes of its root directory: Input/output error"},
        // A getattr that forgot the mode: the mount point is a directory, the root is not.
        Case{"nomode", "nomode",
             "the attributes the file system gives its root directory are not a directory's (their mode lacks "
             "S_IFDIR)"}}) {
    SCOPED_TRACE(c.name);
    ::setenv("CMAIN_ROOT_FAILS", c.fails, 1);
    const fs::path m = world_->volumes() / c.name;
    ExampleProcess& process = start(kCMainProgram, {"-f", m.string()});
    auto status = process.wait(kMountBound);
    ::unsetenv("CMAIN_ROOT_FAILS");
    ASSERT_TRUE(status) << "the mount command did not return";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << ": " << process.errors();
    const std::string told = "Failed to mount " + m.string() + ": " + c.told;
    EXPECT_TRUE(says(process, told)) << process.errors();
    EXPECT_FALSE(says(process, "create the directory first")) << process.errors();
    expectNothingLeft(kPrompt);
  }
}

} // namespace
} // namespace roadtest
