// File systems that report inode numbers of their own and reuse them, as local disks do,
// through the whole road, as root: a descriptor of a removed file keeps its own file when
// the number goes to the next one made, hard links are one file under two names, and the
// kernel's lookups all come back as forgets.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

const char* const kInodeFs = INODE_FS_PATH;
constexpr std::uint64_t kAbove32Bits = (std::uint64_t{1} << 32) + 5;

class InodeRoad : public RoadTest {
protected:
  // Mounts the in-memory file system that reuses numbers, with its own `flags`.
  ExampleProcess& mountInodes(const fs::path& mountPoint, std::vector<std::string> flags) {
    flags.insert(flags.end(), {"-o", "backend=fskit", mountPoint.string()});
    ExampleProcess& process = start(kInodeFs, std::move(flags));
    bool mounted = eventually([&] { return !process.running() || isMounted(mountPoint); }, kMountBound);
    EXPECT_TRUE(mounted && process.running()) << process.errors();
    EXPECT_TRUE(eventually([&] { return mountPrograms().empty(); }, kMountBound)) << "the mount program does not end";
    return process;
  }

  static std::string readAll(int fd) {
    char buffer[256];
    ssize_t count = ::pread(fd, buffer, sizeof buffer, 0);
    return count < 0 ? "error " + std::string(std::strerror(errno)) : std::string(buffer, static_cast<std::size_t>(count));
  }
};

struct Reuse {
  const char* name;
  std::vector<std::string> flags;
};

// While a removed file is open, its number goes to the next file, directory or link made
// (at once, or once the kernel forgot it): the descriptor keeps reading and showing its
// own file, and the new one is what it was made as.
TEST_F(InodeRoad, AnOpenRemovedFileKeepsItsOwnFileWhenItsNumberIsReused) {
  const std::vector<Reuse> cases{
      {"freed with the name, new generation", {"--free-at-unlink", "--generations"}},
      {"freed with the name, no generations", {"--free-at-unlink"}},
      {"freed once forgotten, 64-bit numbers", {"--generations", "--base=" + std::to_string(kAbove32Bits)}},
  };
  int index = 0;
  for (const Reuse& reuse : cases) {
    SCOPED_TRACE(reuse.name);
    const fs::path m = world_->volumes() / ("reuse" + std::to_string(index++));
    ExampleProcess& process = mountInodes(m, reuse.flags);
    ASSERT_TRUE(process.running());

    ASSERT_EQ(writeFile(m / "first", "one"), 0);
    int fd = ::open((m / "first").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    ASSERT_EQ(::unlink((m / "first").c_str()), 0);
    ASSERT_EQ(writeFile(m / "second", "two, longer"), 0);
    ASSERT_EQ(::mkdir((m / "dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("second", (m / "link").c_str()), 0);

    EXPECT_EQ(readAll(fd), "one");
    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0) << std::strerror(errno);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_size, 3);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(readFile(m / "second"), "two, longer");
    struct stat dir {}, link {};
    ASSERT_EQ(::stat((m / "dir").c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    ASSERT_EQ(::lstat((m / "link").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(fs::read_symlink(m / "link"), "second");
    if (reuse.flags.size() > 1 && reuse.flags[1].starts_with("--base")) {
      EXPECT_GE(dir.st_ino, kAbove32Bits);
    }

    // A file open while its number becomes a directory's.
    fd = ::open((m / "second").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((m / "second").c_str()), 0);
    ASSERT_EQ(::mkdir((m / "made").c_str(), 0700), 0);
    EXPECT_EQ(readAll(fd), "two, longer");
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(fs::is_directory(m / "made"));
    EXPECT_TRUE(list(m / "made").empty());
    EXPECT_EQ(list(m), (std::set<std::string>{"dir", "link", "made"}));

    unmount(process);
    EXPECT_EQ(process.errors().find("inodefs: "), std::string::npos) << process.errors();
  }
}

// The number of live inodes the file system counts, from its statistics (the volume
// answers what it had cached when asked, so it is asked twice).
std::int64_t liveInodes(const fs::path& m) {
  struct statvfs first {}, second {};
  if (::statvfs(m.c_str(), &first) != 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (::statvfs(m.c_str(), &second) != 0) return -1;
  return static_cast<std::int64_t>(second.f_files - second.f_ffree) - 1;
}

// Two names of one file are one inode with numbers above 32 bits; many processes making
// and removing files under shared names, while files are open, see their own data; once
// all is removed, every lookup the kernel was given has been forgotten: no inode stays
// alive, and none was forgotten more than it was looked up.
TEST_F(InodeRoad, HardLinksAndBusyReuseKeepLookupsBalanced) {
  const fs::path m = world_->volumes() / "Links";
  ExampleProcess& process = mountInodes(m, {"--generations", "--base=" + std::to_string(kAbove32Bits)});
  ASSERT_TRUE(process.running());

  ASSERT_EQ(writeFile(m / "one", "shared"), 0);
  ASSERT_EQ(::link((m / "one").c_str(), (m / "two").c_str()), 0) << std::strerror(errno);
  struct stat one {}, two {};
  ASSERT_EQ(::stat((m / "one").c_str(), &one), 0);
  ASSERT_EQ(::stat((m / "two").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_GE(one.st_ino, kAbove32Bits);
  EXPECT_EQ(two.st_nlink, 2u);
  ASSERT_EQ(writeFile(m / "two", "changed through two"), 0);
  EXPECT_EQ(readFile(m / "one"), "changed through two");
  ASSERT_EQ(::unlink((m / "one").c_str()), 0);
  ASSERT_EQ(::stat((m / "two").c_str(), &two), 0);
  EXPECT_EQ(two.st_nlink, 1u);
  EXPECT_EQ(readFile(m / "two"), "changed through two");

  constexpr int kWorkers = 6, kRounds = 40;
  std::vector<std::string> faults(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds && faults[w].empty(); ++round) {
        const std::string tag = std::to_string(w) + "-" + std::to_string(round);
        const fs::path mine = m / ("w" + std::to_string(w));
        const fs::path shared = m / ("shared" + std::to_string(round % 3));
        if (writeFile(mine, tag) != 0) faults[w] = "write " + tag;
        int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::unlink(mine.c_str()) != 0) {
          faults[w] = "open or unlink " + tag;
          break;
        }
        const fs::path other = mine.string() + "-dir";
        if (::mkdir(other.c_str(), 0755) != 0 || ::rmdir(other.c_str()) != 0) faults[w] = "mkdir " + tag;
        const fs::path next = mine.string() + "-next";
        if (writeFile(next, tag + " next") != 0 || ::rename(next.c_str(), shared.c_str()) != 0)
          faults[w] = "rename " + tag + ": " + std::strerror(errno);
        if (std::string got = readAll(fd); got != tag) faults[w] = "read " + got + " for " + tag;
        ::close(fd);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& fault : faults) EXPECT_EQ(fault, "");

  for (const auto& name : list(m)) fs::remove_all(m / name);
  EXPECT_TRUE(eventually([&] { return liveInodes(m) == 0; }, 30s)) << "live inodes: " << liveInodes(m);
  unmount(process);
  EXPECT_EQ(process.errors().find("inodefs: "), std::string::npos) << process.errors();
}

} // namespace
} // namespace roadtest
