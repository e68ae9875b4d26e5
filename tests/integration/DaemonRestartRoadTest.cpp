// zvdaemon killed, alone or with zvlaunchd, as root with a user of its own: once the
// services run again, what it made is released as soon as nothing uses it — devices,
// images and mount points — and its user mounts on the same names again.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void killAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

enum class Killed { daemon, launchd };

std::string killedName(const testing::TestParamInfo<Killed>& info) {
  return info.param == Killed::daemon ? "zvdaemon" : "zvlaunchd";
}

class DaemonRestartRoad : public UserRoadTest, public testing::WithParamInterface<Killed> {
protected:
  DaemonRestartRoad() : UserRoadTest("restart") {}
  void kill() {
    if (GetParam() == Killed::daemon) {
      killAll(world_->processesOf("zvdaemon"));
    } else {
      world_->stopLaunchd(SIGKILL);
    }
  }
  // zvlaunchd runs again, as an administrator starts it after it was killed.
  void runAgain() {
    if (GetParam() == Killed::launchd) world_->startLaunchd();
  }
};

// Killed while a volume is mounted (its mount point underneath is root's, mode 0, by
// then), and the volume goes once the services run again: its user mounts on the same name
// again, and nothing of the first mount is left.
TEST_P(DaemonRestartRoad, AfterAMountTheNameMountsAgainAndNothingIsLeft) {
  const fs::path m = world_->volumes() / "Kept";
  ExampleProcess& first = mount(kHello, m, {.user = user()});
  ASSERT_TRUE(first.running());
  kill();
  runAgain();
  // As root: the library of a user reaches the real services, not this world's.
  ASSERT_EQ(::umount2(m.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_TRUE(first.wait(kEndBound)) << "the file system did not end with its volume";

  ExampleProcess& again = mount(kHello, m, {.user = user()});
  ASSERT_TRUE(again.running()) << "the user cannot mount on the name again";
  EXPECT_TRUE(eventually([&] { return world_->loopDevices().size() == 1 && world_->imageFiles().size() == 1; },
                         kEndBound))
      << testing::PrintToString(world_->loopDevices()) << testing::PrintToString(world_->imageFiles());
  unmountDirectly(m, again);
  EXPECT_TRUE(eventually([&] { return !fs::exists(m); }, kEndBound)) << "the mount point stays";
}

// Killed with the module while a mount is on its way (its file system does not answer
// yet): the mount fails, and the next mount, which starts zvdaemon again, finds nothing of
// it left.
TEST_P(DaemonRestartRoad, MidMountNothingIsLeftOnceTheServicesRunAgain) {
  const fs::path m = world_->volumes() / "Midway";
  ExampleProcess* stalled = nullptr;
  ASSERT_NO_FATAL_FAILURE(startMountStalledAtItsModule(m, stalled));
  ExampleProcess& hello = *stalled;
  // The module goes too, or the mount would go on once its file system answers.
  killAll(world_->processesOf("zvfsmodule"));
  kill();
  runAgain();
  hello.signal(SIGCONT);
  EXPECT_TRUE(hello.wait(kEndBound)) << "the file system does not give up";
  EXPECT_TRUE(eventually([&] { return mountPrograms().empty(); }, kEndBound));

  const fs::path next = world_->volumes() / "Next";
  ExampleProcess& second = mount(kHello, next, {.user = user()});
  ASSERT_TRUE(second.running());
  EXPECT_TRUE(eventually(
      [&] {
        return world_->loopDevices().size() == 1 && world_->imageFiles().size() == 1 && !fs::exists(m);
      },
      kEndBound))
      << testing::PrintToString(world_->loopDevices()) << testing::PrintToString(world_->imageFiles())
      << (fs::exists(m) ? " and the first mount point" : "");
  unmountDirectly(next, second);
  EXPECT_TRUE(eventually([&] { return !fs::exists(next); }, kEndBound));
}

INSTANTIATE_TEST_SUITE_P(Killed, DaemonRestartRoad, testing::Values(Killed::daemon, Killed::launchd), killedName);

} // namespace
} // namespace roadtest
