// Who owns what the road makes, as root with users of their own: a device and a mount point
// are the mounting user's alone while the mount lives, and whatever of the road dies,
// nothing is left behind and nothing is written where the volume was.
#include "DeviceNode.h"
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orvelfs::testing::DeviceNode;

DeviceNode node(const std::string& device) { return DeviceNode::of("/dev/" + device).value_or(DeviceNode{}); }

void killAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

// A child of `user` that writes a new file under `directory`/w again and again, making
// the subdirectory when it is missing, as an application keeps saving into a volume's path.
class Writer {
public:
  Writer(const fs::path& directory, uid_t uid, gid_t gid) : pid_(::fork()) {
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
    const std::string inner = (directory / "w").string();
    for (unsigned long n = 0;; ++n) {
      ::mkdir(inner.c_str(), 0755);
      const std::string file = inner + "/" + std::to_string(n);
      int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) {
        [[maybe_unused]] ssize_t written = ::write(fd, "data", 4);
        ::fsync(fd);
        ::close(fd);
      }
      ::usleep(2000);
    }
  }
  ~Writer() { stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_;
};

class OwnershipRoad : public UserRoadTest {
protected:
  OwnershipRoad() : UserRoadTest("owner") {}
};

// Runs `command` as `user` (no shell); its exit status.
int runAs(const xpctest::TestAccount& user, std::vector<std::string> command) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool answersAsDead(const fs::path& mountPoint) {
  struct stat info {};
  return ::stat(mountPoint.c_str(), &info) == -1 && errno == ENOTCONN;
}

// The module is killed under writers, root and the user, that keep using the volume's
// path: the mount stays in place, dead, so no write of either lands anywhere (not in the
// bare directory underneath); the user's umount ends it, then the mount point the road
// made goes and the device is released with its node as it was.
TEST_F(OwnershipRoad, AKilledModuleLeavesAWriterNowhereToWrite) {
  const fs::path m = world_->volumes() / "Held";
  // For everyone: root writes there too.
  ExampleProcess& memfs = mount(kMemfs, m, {.user = user(), .options = {"allow_other"}});
  ASSERT_TRUE(memfs.running());
  auto devices = world_->loopDevices();
  ASSERT_EQ(devices.size(), 1u);
  const std::string device = devices.front();
  // The user's while it was mounted; once mounted (zvdaemon sees the mount program end in
  // its own time), its volume's alone.
  EXPECT_TRUE(eventually([&] { return node(device).uid == 0; }, kEndBound))
      << "the mounted volume's device is the user's still";

  Writer root(m, 0, 0);
  Writer owner(m, user_.uid(), user_.gid());
  ASSERT_TRUE(eventually([&] { return fs::exists(m / "w" / "3"); }, kMountBound)) << "the writers do not write";
  killAll(world_->processesOf("zvfsmodule"));
  ASSERT_TRUE(eventually([&] { return world_->processesOf("zvfsmodule").empty(); }, kEndBound));
  EXPECT_TRUE(eventually([&] { return answersAsDead(m); }, kEndBound)) << "the mount does not answer as a dead one";
  // The writers go on a while where the volume was.
  std::this_thread::sleep_for(500ms);
  root.stop();
  owner.stop();
  EXPECT_TRUE(isMounted(m)) << "the dead mount went";
  EXPECT_TRUE(answersAsDead(m));

  EXPECT_EQ(runAs(user_, {"umount", m.string()}), 0) << "the user cannot unmount the dead volume";
  EXPECT_FALSE(isMounted(m));
  std::error_code error;
  EXPECT_TRUE(!fs::exists(m) || fs::is_empty(m, error)) << "a writer wrote into the bare mount point";
  EXPECT_TRUE(eventually([&] { return !fs::exists(m); }, kEndBound)) << "the mount point stays";
  expectNothingLeft();
  // Unless a mount beside this one has the number again by now.
  DeviceNode released = node(device);
  if (!fs::exists("/sys/block/" + device + "/loop/backing_file")) {
    EXPECT_NE(released.uid, user_.uid()) << "the released device's node stays the user's";
  }
}

// With the services stopped (as orvelfs-stop stops them) a mounted volume is still served;
// its module killed then leaves a dead mount that no zvfskitd watches. It stays until root
// unmounts it, root's writes land nowhere meanwhile, and once the services run again
// nothing of it is left.
TEST_F(OwnershipRoad, AModuleKilledWhileTheServicesAreStoppedLeavesNothingOnceUnmounted) {
  const fs::path m = world_->volumes() / "Stopped";
  ExampleProcess& memfs = mount(kMemfs, m, {.user = user(), .options = {"allow_other"}});
  ASSERT_TRUE(memfs.running());
  world_->stopLaunchd(SIGTERM);
  ASSERT_EQ(writeFile(m / "served", "still"), 0) << "the volume went with the services";

  Writer root(m, 0, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(m / "w" / "3"); }, kMountBound)) << "the writer does not write";
  killAll(world_->processesOf("zvfsmodule"));
  EXPECT_TRUE(eventually([&] { return answersAsDead(m); }, kEndBound)) << "the mount does not answer as a dead one";
  std::this_thread::sleep_for(500ms);
  root.stop();
  EXPECT_TRUE(isMounted(m)) << "the dead mount went";
  ASSERT_EQ(::umount2(m.c_str(), 0), 0) << std::strerror(errno);
  std::error_code error;
  EXPECT_TRUE(!fs::exists(m) || fs::is_empty(m, error)) << "root wrote into the bare mount point";
  EXPECT_TRUE(memfs.wait(kEndBound)) << "the file system outlives its volume";

  // The next mount starts zvdaemon again, which removes what its earlier run made.
  world_->startLaunchd();
  const fs::path next = world_->volumes() / "Next";
  ExampleProcess& second = mount(kHello, next, {.user = user()});
  ASSERT_TRUE(second.running());
  EXPECT_TRUE(eventually([&] { return !fs::exists(m) && world_->loopDevices().size() == 1; }, kEndBound))
      << (fs::exists(m) ? "the first mount point stays; " : "") << testing::PrintToString(world_->loopDevices());
  unmountDirectly(next, second);
  EXPECT_TRUE(eventually([&] { return !fs::exists(next); }, kEndBound)) << "the mount point stays";
}

// The module and zvdaemon are killed while a mount is on its way (its file system never
// answers INIT): the mount fails, and once zvdaemon is started again no device, image or
// mount point of it remains.
TEST_F(OwnershipRoad, AModuleAndADaemonKilledMidMountLeaveNoDeviceOrImage) {
  const fs::path m = world_->volumes() / "Midway";
  ExampleProcess* stalled = nullptr;
  ASSERT_NO_FATAL_FAILURE(startMountStalledAtItsModule(m, stalled));
  ExampleProcess& hello = *stalled;
  killAll(world_->processesOf("zvfsmodule"));
  killAll(world_->processesOf("zvdaemon"));
  hello.signal(SIGCONT);
  EXPECT_TRUE(hello.wait(kEndBound)) << "the file system does not give up";
  EXPECT_TRUE(eventually([&] { return mountPrograms().empty(); }, kEndBound));

  // The next mount starts zvdaemon again, which releases what the earlier one left.
  const fs::path next = world_->volumes() / "Next";
  ExampleProcess& second = mount(kHello, next, {.user = user()});
  ASSERT_TRUE(second.running());
  EXPECT_TRUE(eventually([&] { return world_->loopDevices().size() == 1 && world_->imageFiles().size() == 1; },
                         kEndBound))
      << testing::PrintToString(world_->loopDevices()) << testing::PrintToString(world_->imageFiles());
  // (The user's own unmount would ask the real zvfskitd, not this world's.)
  EXPECT_TRUE(eventually([&] { return !fs::exists(m); }, kEndBound)) << "the first mount point stays";
  unmountDirectly(next, second);
  EXPECT_TRUE(eventually([&] { return !fs::exists(next); }, kEndBound)) << "the mount point stays";
}

} // namespace
} // namespace roadtest
