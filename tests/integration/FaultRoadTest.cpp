// What the road does when things go wrong, as root: a file system that dies leaves its
// mount dead until it is unmounted, and fsync answers for its own file whatever else is open.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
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

class FaultRoad : public RoadTest, public testing::WithParamInterface<Example> {};

// A file system that dies leaves its mount in place and dead, as a kernel FUSE mount: an
// open file and the mount's paths fail as a lost connection (never "Bad message"), nothing
// reaches the directory underneath, and once unmounted nothing is left and the name mounts
// again.
TEST_P(FaultRoad, AKilledFileSystemLeavesADeadMountUntilItIsUnmounted) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / "Dying";
  ExampleProcess& first = mount(example, m);
  ASSERT_TRUE(first.running());
  ASSERT_EQ(writeFile(m / "kept", "x"), 0);
  int open = ::open((m / "kept").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open, 0) << std::strerror(errno);

  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait(kEndBound));
  char byte;
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return ::stat(m.c_str(), &st) == -1 && errno == ENOTCONN; }, kEndBound))
      << "the mount does not answer as a dead one";
  EXPECT_TRUE(isMounted(m));
  errno = 0;
  EXPECT_EQ(::pread(open, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
  EXPECT_EQ(::fstat(open, &st), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
  EXPECT_EQ(writeFile(m / "late", "x"), ENOTCONN);
  ::close(open);
  // The module ended with service; the mount waits for its unmount.
  EXPECT_TRUE(eventually([&] { return world_->processesOf("zvfsmodule").empty(); }, kEndBound));
  EXPECT_TRUE(isMounted(m));
  ASSERT_EQ(::umount2(m.c_str(), 0), 0) << std::strerror(errno);
  expectNothingLeft();

  ExampleProcess& second = mount(example, m);
  ASSERT_TRUE(second.running());
  ASSERT_EQ(writeFile(m / "again", "y"), 0);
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
                         exampleTestName);

} // namespace
} // namespace roadtest
