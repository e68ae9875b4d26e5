// zvdaemon and its descriptor limit, as root with a user of its own: it takes all the
// descriptors the system allows it, and past the volumes they carry a mount is refused
// as one volume too many, in words, not as a broken installation.
#include "RoadTest.h"

#include "launchd/JobDirectory.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

// The soft and hard "Max open files" of process `pid`, as /proc lists them.
std::pair<std::string, std::string> descriptorLimits(pid_t pid) {
  std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class DescriptorLimitRoad : public UserRoadTest {
protected:
  DescriptorLimitRoad() : UserRoadTest("limits") {}
  // zvdaemon's job, run with the descriptor limits `limits` ("SOFT:HARD") from now on.
  void limitDaemon(const std::string& limits) {
    const fs::path job = world_->root() / "jobs" / "zvdaemon.plist";
    std::string text = readFile(job);
    const std::string arguments = "<key>ProgramArguments</key><array>";
    const std::size_t at = text.find(arguments);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + arguments.size(),
                "<string>/usr/bin/prlimit</string><string>--nofile=" + limits + "</string><string>--</string>");
    launchd::JobDirectory(world_->root() / "jobs").install("zvdaemon", text);
    ASSERT_TRUE(world_->launchd().logs("Reloaded job zvdaemon")) << "zvlaunchd did not take the job in";
  }
};

// 80 descriptors carry two volumes besides what zvdaemon holds for itself; it starts with
// a soft limit of 40, as a service may.
TEST_F(DescriptorLimitRoad, TheDaemonTakesAllItMayAndRefusesOneVolumeTooManyInWords) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit to start zvdaemon with a low limit";
  limitDaemon("40:80");
  ExampleProcess& first = mount(kHello, world_->volumes() / "One", {.user = user()});
  ASSERT_TRUE(first.running());
  const std::vector<pid_t> daemons = world_->processesOf("zvdaemon");
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_EQ(descriptorLimits(daemons.front()), (std::pair<std::string, std::string>{"80", "80"}))
      << "zvdaemon keeps the soft limit it was started with";

  ExampleProcess& second = mount(kHello, world_->volumes() / "Two", {.user = user()});
  ASSERT_TRUE(second.running());
  const fs::path third = world_->volumes() / "Three";
  ExampleProcess& refused = start(kHello.path, {"-f", "-o", "backend=fskit", third.string()}, user());
  ASSERT_TRUE(refused.wait(kMountBound)) << "the third mount neither mounts nor fails";
  const std::string said = refused.errors();
  EXPECT_NE(said.find("Failed to mount " + third.string()), std::string::npos) << said;
  EXPECT_NE(said.find("too many volumes"), std::string::npos) << said;
  EXPECT_EQ(said.find("not the installed program"), std::string::npos) << said;
  EXPECT_FALSE(isMounted(third));
  EXPECT_EQ(world_->processesOf("zvdaemon"), daemons) << "zvdaemon did not live through it";

  ASSERT_EQ(::umount2((world_->volumes() / "Two").c_str(), 0), 0);
  EXPECT_TRUE(second.wait(kEndBound));
  unmountDirectly(world_->volumes() / "One", first);
}

} // namespace
} // namespace roadtest
