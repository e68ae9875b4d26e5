// zvlaunchd killed while a volume of its run is mounted, as root with a user of its own:
// every service it started ends with it, and a new zvlaunchd serves at once, while the
// earlier volume stays mounted. What lets it: no process the services start keeps one of
// their listening sockets.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Inodes of the listening Unix sockets of this network namespace.
std::set<std::string> listeningSocketInodes() {
  std::set<std::string> found;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line); // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode;
    // __SO_ACCEPTCON: the socket listens.
    if (std::stoul(flags, nullptr, 16) & 0x10000) found.insert(inode);
  }
  return found;
}

// The listening sockets `pid` holds a descriptor of ("socket:[inode]").
std::set<std::string> listeningSocketsOf(pid_t pid) {
  const auto listening = listeningSocketInodes();
  std::set<std::string> held;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    std::string target = fs::read_symlink(entry.path(), unreadable).string();
    if (target.starts_with("socket:[") && listening.contains(target.substr(8, target.size() - 9))) held.insert(target);
  }
  return held;
}

// What zvlaunchd's own starter left open, not close-on-exec, as a shell or a service
// manager may: it reaches none of the services nor their modules.
const char* const kStartersDescriptor = "orvelfs-road-starter";

bool holdsStartersDescriptor(pid_t pid) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable).string().starts_with(std::string("/memfd:") + kStartersDescriptor)) {
      return true;
    }
  }
  return false;
}

class LaunchdRestartRoad : public UserRoadTest {
protected:
  LaunchdRestartRoad() : UserRoadTest("relaunch") {}
  void SetUp() override {
    // Far from the descriptors zvlaunchd hands over, which would replace it in a job.
    int made = ::memfd_create(kStartersDescriptor, 0);
    ASSERT_GE(made, 0) << std::strerror(errno);
    starters_ = ::fcntl(made, F_DUPFD, 100);
    ::close(made);
    ASSERT_GE(starters_, 0) << std::strerror(errno);
    UserRoadTest::SetUp();
  }
  void TearDown() override {
    UserRoadTest::TearDown();
    if (starters_ >= 0) ::close(starters_);
  }

  int starters_ = -1;
};

TEST_F(LaunchdRestartRoad, AModuleAndTheServicesHoldOnlyWhatIsTheirs) {
  const fs::path m = world_->volumes() / "Held";
  ExampleProcess& hello = mount(kHello, m, {.user = user()});
  ASSERT_TRUE(hello.running());
  auto modules = world_->processesOf("zvfsmodule");
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(listeningSocketsOf(modules.front()), std::set<std::string>{}) << "the module holds a service's socket";
  EXPECT_FALSE(holdsStartersDescriptor(modules.front()));
  for (const char* service : {"zvdaemon", "zvbroker", "zvfskitd"}) {
    auto pids = world_->processesOf(service);
    ASSERT_EQ(pids.size(), 1u) << service;
    EXPECT_FALSE(holdsStartersDescriptor(pids.front())) << service;
    // Its own listener, and no other service's.
    EXPECT_EQ(listeningSocketsOf(pids.front()).size(), 1u) << service;
  }
  unmountDirectly(m, hello);
}

TEST_F(LaunchdRestartRoad, ANewLaunchdServesWhileAVolumeOfTheEarlierRunIsMounted) {
  const fs::path first = world_->volumes() / "Earlier";
  ExampleProcess& earlier = mount(kHello, first, {.user = user(), .options = {"allow_other"}});
  ASSERT_TRUE(earlier.running());

  // Throws when a service outlives it.
  ASSERT_NO_THROW(world_->stopLaunchd(SIGKILL));
  ASSERT_TRUE(isMounted(first));
  // Throws unless it listens on every service.
  ASSERT_NO_THROW(world_->startLaunchd());
  const fs::path second = world_->volumes() / "Later";
  ExampleProcess& later = mount(kHello, second, {.user = user(), .options = {"allow_other"}});
  ASSERT_TRUE(later.running()) << "the new services do not mount";
  // Both serve, the earlier one through the module of the earlier run.
  EXPECT_EQ(readFile(first / "hello"), "Hello, world!\n");
  EXPECT_EQ(readFile(second / "hello"), "Hello, world!\n");

  ASSERT_EQ(::umount2(first.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_TRUE(earlier.wait(kEndBound)) << "the earlier file system did not end with its volume";
  // Nothing is left of either run: the new services release the earlier volume's device too.
  unmountDirectly(second, later);
}

} // namespace
} // namespace roadtest
