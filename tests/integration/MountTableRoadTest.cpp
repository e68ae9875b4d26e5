// What the mount table says of a volume mounted through the road, as root: a source a
// user can tell apart (the fsname= option, else the file system's program name) and the
// one type scripts look for.
#include "RoadTest.h"

#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

struct Listed {
  std::string type;
  std::string source; // as the table escapes it
};

// The entry /proc/self/mountinfo has for `mountPoint`.
std::optional<Listed> listed(const fs::path& mountPoint) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    if (!(fields >> id >> parent >> device >> root >> point) || point != mountPoint.string()) continue;
    while (fields >> word && word != "-") {
    }
    Listed entry;
    fields >> entry.type >> entry.source;
    return entry;
  }
  return std::nullopt;
}

struct Case {
  const char* what;
  const Example& example;
  std::vector<std::string> options;
  std::optional<std::string> source; // none: the mount is refused
};

using MountTableRoad = RoadTest;

TEST_F(MountTableRoad, TheSourceIsTheFsnameElseTheProgramAndTheTypeStays) {
  const std::vector<Case> cases = {
      {"fsname, with a space and an escaped comma", kPassthrough, {"-o", "fsname=my files\\, mine"},
       "my\\040files,\\040mine"},
      {"the path interface's program name", kPassthrough, {}, "passthrough"},
      {"the low-level interface's program name", kPassthroughLowLevel, {}, "passthrough_ll"},
      {"fsname with a control character", kPassthrough, {"-o", "fsname=two\rlines"}, std::nullopt},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path m = world_->volumes() / ("table-" + std::to_string(number++));
    std::vector<std::string> arguments{"-f", "-o", "source=" + source_.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(m.string());
    ExampleProcess& process = start(c.example.path, arguments);
    if (!c.source) {
      auto status = process.wait(kMountBound);
      ASSERT_TRUE(status) << "the refused mount did not end";
      EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
      EXPECT_NE(process.errors().find("fsname= must be 1 to 255 bytes without control characters"),
                std::string::npos)
          << process.errors();
      EXPECT_FALSE(listed(m));
      expectNothingLeft();
      continue;
    }
    ASSERT_TRUE(eventually([&] { return !process.running() || isMounted(m); }, kMountBound)) << process.errors();
    ASSERT_TRUE(process.running()) << process.errors();
    ASSERT_TRUE(eventually([&] { return mountPrograms().empty(); }, kMountBound)) << "the mount program does not end";
    auto entry = listed(m);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.orvelfs");
    EXPECT_EQ(entry->source, *c.source);
    unmount(process);
  }
}

} // namespace
} // namespace roadtest
