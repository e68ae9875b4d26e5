// The library's side of the road, as root, with file systems as people write them: a
// daemonised mount returns once its volume serves, a failed mount fails its command,
// a daemon ends on SIGTERM, a busy volume stays served, names are bytes, and the plain
// command line takes the working road.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process running `program` with `mountPoint` on its command line, other than
// `starter`: the daemon a background start leaves.
std::optional<pid_t> daemonOf(const fs::path& program, const fs::path& mountPoint, pid_t starter) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::error_code error;
    if (pid == starter || fs::read_symlink(entry.path() / "exe", error) != fs::canonical(program)) continue;
    std::string arguments = readFile(entry.path() / "cmdline");
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    if (arguments.find(mountPoint.string()) != std::string::npos) return pid;
  }
  return std::nullopt;
}

// Gone, or a zombie its new parent has not reaped yet.
bool gone(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

class LibraryRoad : public RoadTest {
protected:
  void TearDown() override {
    for (pid_t daemon : daemons_) {
      if (!gone(daemon)) ::kill(daemon, SIGKILL);
    }
    RoadTest::TearDown();
  }

  std::vector<pid_t> daemons_;
};

// A script's next line after the mount command must reach the volume, not the bare
// directory below it; the daemon then ends on SIGTERM and takes its volume with it. No
// backend option: a plain command line takes the road that works here.
TEST_F(LibraryRoad, ADaemonisedMountReturnsOnceItsVolumeServesAndEndsOnSigterm) {
  for (const Example& example : {kPassthrough, kPassthroughLowLevel}) {
    SCOPED_TRACE(example.name);
    const fs::path m = world_->volumes() / (std::string("bg-") + example.name);
    ExampleProcess& starter = start(example.path, {"-o", "source=" + source_.string(), m.string()});
    auto status = starter.wait(kMountBound);
    ASSERT_TRUE(status) << "the mount command did not return";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << starter.errors();
    const std::string file = std::string("next-") + example.name;
    ASSERT_EQ(writeFile(m / file, "after the command"), 0);
    EXPECT_EQ(readFile(source_ / file), "after the command") << "the write did not go through the volume";
    EXPECT_TRUE(isMounted(m));

    auto daemon = daemonOf(example.path, m, starter.pid());
    ASSERT_TRUE(daemon);
    daemons_.push_back(*daemon);
    ASSERT_EQ(::kill(*daemon, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return gone(*daemon); }, kEndBound)) << "the daemon ignored SIGTERM";
    expectNothingLeft();
    // what was written while mounted stays in the source, nothing in the bare directory
    std::error_code error;
    EXPECT_FALSE(fs::exists(m / file, error));
  }
}

// A file system whose root cannot be read cannot be mounted: the command says why and
// fails, in the background and in the foreground, and leaves nothing behind.
TEST_F(LibraryRoad, AFailingMountFailsItsCommandWithTheErrorFirst) {
  ::setenv("CMAIN_ROOT_FAILS", "1", 1);
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    const fs::path m = world_->volumes() / (foreground ? "fails-fg" : "fails-bg");
    std::vector<std::string> arguments{m.string()};
    if (foreground) arguments.insert(arguments.begin(), "-f");
    ExampleProcess& process = start(kCMainProgram, arguments);
    auto status = process.wait(kMountBound);
    ASSERT_TRUE(status) << "the mount command did not return";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << *status << ": " << process.errors();
    EXPECT_NE(process.errors().find("fuse: mount failed with error: "), std::string::npos) << process.errors();
    EXPECT_FALSE(isMounted(m));
    expectNothingLeft();
  }
  ::unsetenv("CMAIN_ROOT_FAILS");
}

// With a file open on the volume SIGTERM cannot unmount it: the file system says so and
// keeps serving, and writes through the open file land; once it is closed, SIGTERM ends
// the file system cleanly.
TEST_F(LibraryRoad, SigtermOnABusyVolumeKeepsServingIt) {
  const fs::path m = world_->volumes() / "Busy";
  ExampleProcess& process = mount(kPassthrough, m);
  ASSERT_TRUE(process.running());
  int fd = ::open((m / "open").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "before ", 7), 7);

  process.signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return process.errors().find("fuse: failed to unmount ") != std::string::npos; }, 30s))
      << process.errors();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(process.running());
  EXPECT_TRUE(isMounted(m));
  EXPECT_EQ(::write(fd, "after", 5), 5) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_EQ(readFile(source_ / "open"), "before after");

  process.signal(SIGTERM);
  auto status = process.wait(kEndBound);
  ASSERT_TRUE(status) << "the file system did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << process.errors();
  expectNothingLeft();
}

// Two names that differ only in Unicode composition are two files on Linux: each
// spelling reads and writes its own.
TEST_F(LibraryRoad, ComposedAndDecomposedNamesAreTwoFiles) {
  const std::string composed = "caf\xc3\xa9";    // U+00E9
  const std::string decomposed = "cafe\xcc\x81"; // e + U+0301
  ASSERT_EQ(writeFile(source_ / composed, "composed"), 0);
  ASSERT_EQ(writeFile(source_ / decomposed, "decomposed"), 0);
  const fs::path m = world_->volumes() / "Names";
  ExampleProcess& process = mount(kPassthrough, m);
  ASSERT_TRUE(process.running());

  struct stat one {}, two {};
  ASSERT_EQ(::stat((m / composed).c_str(), &one), 0);
  ASSERT_EQ(::stat((m / decomposed).c_str(), &two), 0);
  EXPECT_NE(one.st_ino, two.st_ino);
  EXPECT_EQ(readFile(m / composed), "composed");
  EXPECT_EQ(readFile(m / decomposed), "decomposed");
  ASSERT_EQ(writeFile(m / composed, "composed, again"), 0);
  EXPECT_EQ(readFile(source_ / composed), "composed, again");
  EXPECT_EQ(readFile(source_ / decomposed), "decomposed");
  ASSERT_EQ(writeFile(m / decomposed, "decomposed, again"), 0);
  EXPECT_EQ(readFile(source_ / decomposed), "decomposed, again");
  EXPECT_EQ(readFile(source_ / composed), "composed, again");

  process.signal(SIGTERM);
  EXPECT_TRUE(process.wait(kEndBound));
  expectNothingLeft();
}

// Files are made, saved over and renamed on a file system that has no create, changes no
// attributes and refuses rename flags, as on Linux directly; an exchange it cannot make
// fails and changes nothing.
TEST_F(LibraryRoad, AFileSystemWithoutCreateAttributeChangesOrRenameFlagsServesAsWritten) {
  const fs::path m = world_->volumes() / "Plain";
  ExampleProcess& process = mount(kPlain, m);
  ASSERT_TRUE(process.running());

  int fd = ::open((m / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "first", 5), 5);
  ::close(fd);
  struct stat made {};
  ASSERT_EQ(::stat((m / "made").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode, static_cast<mode_t>(S_IFREG | 0640));
  EXPECT_EQ(readFile(m / "made"), "first");
  ASSERT_EQ(writeFile(m / "second", "second"), 0) << "the next file, once create is known to be missing";

  // A save: the new text under a temporary name, renamed over the old file.
  ASSERT_EQ(writeFile(m / "made.tmp", "saved"), 0);
  ASSERT_EQ(::rename((m / "made.tmp").c_str(), (m / "made").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(readFile(m / "made"), "saved");
  EXPECT_FALSE(fs::exists(m / "made.tmp"));
  ASSERT_EQ(::rename((m / "made").c_str(), (m / "moved").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(readFile(m / "moved"), "saved");

  EXPECT_EQ(::renameat2(AT_FDCWD, (m / "moved").c_str(), AT_FDCWD, (m / "second").c_str(), RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(readFile(m / "moved"), "saved");
  EXPECT_EQ(readFile(m / "second"), "second");
  EXPECT_EQ(::renameat2(AT_FDCWD, (m / "moved").c_str(), AT_FDCWD, (m / "second").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(m)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"moved", "second"}));
  unmount(process);
}

// The installed bundle has the FSKit mount program only: -V prints the versions and no
// failure; a backend that needs the missing mount tool names it and why.
TEST_F(LibraryRoad, TheCommandLineTellsTheTruthAboutTheMountPrograms) {
  ExampleProcess& version = start(kPassthrough.path, {"-V", "-o", "source=" + source_.string()});
  auto status = version.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(version.errors(), "");

  const fs::path m = world_->volumes() / "Tool";
  ExampleProcess& tool =
      start(kPassthrough.path, {"-f", "-o", "backend=tool", "-o", "source=" + source_.string(), m.string()});
  status = tool.wait(kMountBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << *status;
  const fs::path missing = fs::canonical(world_->frameworks()) / "../../Contents/Resources/mount_orvelfs.app/Contents/MacOS/mount_orvelfs";
  EXPECT_NE(tool.errors().find("fuse: failed to exec mount program " + missing.string() + ": No such file or directory\n"),
            std::string::npos)
      << tool.errors();
}

} // namespace
} // namespace roadtest
