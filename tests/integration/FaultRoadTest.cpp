// What the road does when things go wrong, as root: a file system that dies takes its
// mount with it, and fsync answers for its own file whatever else is open.
#include "ExampleProcess.h"
#include "RoadWorld.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kMountBound = 60s;
constexpr auto kEndBound = 60s;

struct Example {
  const char* name;
  const char* path;
  bool mirrors; // takes -o source=DIR
};

void PrintTo(const Example& example, std::ostream* out) { *out << example.name; }

const Example kPassthrough{"passthrough", PASSTHROUGH_PATH, true};
const Example kPassthroughLowLevel{"passthrough_ll", PASSTHROUGH_LL_PATH, true};
const Example kMemfs{"memfs", MEMFS_PATH, false};

class FaultRoad : public testing::TestWithParam<Example> {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the road mounts with FUSE and loop devices, which needs root";
    world_ = std::make_unique<RoadWorld>(builtPrograms());
    source_ = world_->root() / "source";
    fs::create_directory(source_);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& example : examples_) std::cout << "file system " << example->pid() << ":\n" << example->errors();
    examples_.clear();
    world_.reset();
  }

  bool isMounted(const fs::path& mountPoint) const {
    auto mounts = world_->mounts();
    return std::find(mounts.begin(), mounts.end(), mountPoint) != mounts.end();
  }

  ExampleProcess& mount(const Example& example, const fs::path& mountPoint) {
    std::vector<std::string> arguments{"-f", "-o", "backend=fskit"};
    if (example.mirrors) arguments.insert(arguments.end(), {"-o", "source=" + source_.string()});
    arguments.push_back(mountPoint.string());
    auto errors = world_->root() / (std::string(example.name) + "-" + std::to_string(examples_.size()) + ".err");
    examples_.push_back(std::make_unique<ExampleProcess>(example.path, arguments, world_->frameworks(), errors));
    ExampleProcess& process = *examples_.back();
    bool mounted = eventually([&] { return !process.running() || isMounted(mountPoint); }, kMountBound);
    EXPECT_TRUE(mounted && process.running()) << example.name << " did not mount: " << process.errors();
    return process;
  }

  void unmount(ExampleProcess& process) {
    process.signal(SIGTERM);
    ASSERT_TRUE(process.wait(kEndBound)) << "the file system did not end";
    EXPECT_TRUE(world_->leavesNothingBehind(kEndBound))
        << testing::PrintToString(world_->mounts()) << testing::PrintToString(world_->loopDevices())
        << testing::PrintToString(world_->processes());
  }

  std::unique_ptr<RoadWorld> world_;
  fs::path source_;
  std::vector<std::unique_ptr<ExampleProcess>> examples_;
};

// A file system that dies leaves no dead mount: the mount goes by itself, an open file
// then fails as a lost connection (never "Bad message"), and the name mounts again.
TEST_P(FaultRoad, AKilledFileSystemTakesItsMountAlongAndTheNameMountsAgain) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / "Dying";
  ExampleProcess& first = mount(example, m);
  ASSERT_TRUE(first.running());
  {
    std::ofstream out(m / "kept");
    out << "x";
  }
  int open = ::open((m / "kept").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open, 0) << std::strerror(errno);

  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait(kEndBound));
  EXPECT_TRUE(eventually([&] { return !isMounted(m); }, kEndBound)) << "a dead mount stays";
  char byte;
  struct stat st {};
  errno = 0;
  EXPECT_EQ(::pread(open, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
  EXPECT_EQ(::fstat(open, &st), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
  ::close(open);
  EXPECT_TRUE(world_->leavesNothingBehind(kEndBound))
      << testing::PrintToString(world_->mounts()) << testing::PrintToString(world_->loopDevices())
      << testing::PrintToString(world_->processes());

  ExampleProcess& second = mount(example, m);
  ASSERT_TRUE(second.running());
  {
    std::ofstream out(m / "again");
    out << "y";
  }
  EXPECT_TRUE(fs::exists(m / "again"));
  unmount(second);
}

// fsync answers for its own file: a directory held open beside it, and a file system
// that has no fsync (or no fsyncdir) at all, are no failure.
TEST_P(FaultRoad, FsyncSucceedsWithADirectoryOpenAndWithoutTheFileSystemsFsync) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / "Synced";
  ExampleProcess& process = mount(example, m);
  ASSERT_TRUE(process.running());
  ASSERT_TRUE(fs::create_directory(m / "dir"));
  DIR* directory = ::opendir((m / "dir").c_str());
  ASSERT_NE(directory, nullptr);
  int file = ::open((m / "file").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0) << std::strerror(errno);
  ASSERT_EQ(::write(file, "data", 4), 4);
  for (int round = 0; round < 2; ++round) { // the second after the kernel learnt what is missing
    SCOPED_TRACE(round);
    EXPECT_EQ(::fsync(file), 0) << std::strerror(errno);
    EXPECT_EQ(::fdatasync(file), 0) << std::strerror(errno);
    EXPECT_EQ(::fsync(::dirfd(directory)), 0) << std::strerror(errno);
  }
  ::close(file);
  ::closedir(directory);
  unmount(process);
}

INSTANTIATE_TEST_SUITE_P(Examples, FaultRoad, testing::Values(kPassthrough, kPassthroughLowLevel, kMemfs),
                         [](const testing::TestParamInfo<Example>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '_', 'L');
                           return name;
                         });

} // namespace
} // namespace roadtest
