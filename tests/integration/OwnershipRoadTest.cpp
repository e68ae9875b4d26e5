// Who owns what the road makes, as root with users of their own: a device and a mount point
// are the mounting user's alone while the mount lives, and whatever of the road dies,
// nothing is left behind and nothing is written where the volume was.
#include "DeviceNode.h"
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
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

class OwnershipRoad : public RoadTest {
protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(user_.valid()) << "cannot create " << user_.name();
  }
  ExampleProcess::User user() const { return {user_.uid(), user_.gid()}; }

  xpctest::TestAccount user_{xpctest::TestAccount::Kind::user, "owner"};
};

// The module dies under a writer that keeps using the volume's path: the dead mount goes,
// the writer's files land nowhere (not in the bare directory underneath), the mount
// point the road made goes, and the device is released with its node as it was.
TEST_F(OwnershipRoad, AKilledModuleLeavesAWriterNowhereToWrite) {
  const fs::path m = world_->volumes() / "Held";
  // For everyone: root watches the writer's files.
  ExampleProcess& memfs = mount(kMemfs, m, {.user = user(), .options = {"allow_other"}});
  ASSERT_TRUE(memfs.running());
  auto devices = world_->loopDevices();
  ASSERT_EQ(devices.size(), 1u);
  const std::string device = devices.front();
  // The user's while it was mounted; once mounted, its volume's alone.
  EXPECT_EQ(node(device).uid, 0u) << "the mounted volume's device is the user's still";

  Writer writer(m, user_.uid(), user_.gid());
  ASSERT_TRUE(eventually([&] { return fs::exists(m / "w" / "3"); }, kMountBound)) << "the writer does not write";
  killAll(world_->processesOf("zvfsmodule"));
  EXPECT_TRUE(eventually([&] { return !isMounted(m); }, kEndBound)) << "a dead mount stays";
  // The writer goes on a while where the volume was.
  std::this_thread::sleep_for(500ms);
  writer.stop();

  std::error_code error;
  EXPECT_TRUE(!fs::exists(m) || fs::is_empty(m, error)) << "the writer wrote into the bare mount point";
  EXPECT_TRUE(eventually([&] { return !fs::exists(m); }, kEndBound)) << "the mount point stays";
  expectNothingLeft();
  // Unless a mount beside this one has the number again by now.
  DeviceNode released = node(device);
  if (!fs::exists("/sys/block/" + device + "/loop/backing_file")) {
    EXPECT_NE(released.uid, user_.uid()) << "the released device's node stays the user's";
  }
}

// The module and zvdaemon are killed while a mount is on its way (its file system never
// answers INIT): the mount fails, and once zvdaemon is started again no device, image or
// mount point of it remains.
TEST_F(OwnershipRoad, AModuleAndADaemonKilledMidMountLeaveNoDeviceOrImage) {
  const fs::path m = world_->volumes() / "Midway";
  ExampleProcess& hello = start(kHello.path, {"-f", "-o", "backend=fskit", m.string()}, user());
  // Stopped, it gets its channel but never answers the module's first request.
  ASSERT_TRUE(eventually([&] { return !mountPrograms().empty(); }, kMountBound));
  hello.signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return !world_->processesOf("zvfsmodule").empty() && !world_->loopDevices().empty(); },
                         kMountBound))
      << "the mount never got as far as its module";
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
