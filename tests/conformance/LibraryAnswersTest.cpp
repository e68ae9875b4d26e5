// What the examples answer through the whole road is what a local disk answers: hard links
// are one file, listings miss nothing while names go, owner changes stamp the change time,
// long paths count from where the caller stands.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Appends text through its own open of path, as `>>` does.
int append(const fs::path& path, const std::string& text) {
  return writeFile(path, text, O_WRONLY | O_APPEND);
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

class LibraryAnswers : public RoadTest, public testing::WithParamInterface<Example> {
protected:
  // The example mounted on a fresh point of its own.
  fs::path mountExample() {
    fs::path m = world_->volumes() / GetParam().name;
    process_ = &mount(GetParam(), m);
    return m;
  }

  ExampleProcess* process_ = nullptr;
};

TEST_P(LibraryAnswers, AHardLinkIsOneFileUnderBothNames) {
  fs::path m = mountExample();
  ASSERT_TRUE(process_->running());
  const fs::path a = m / "a", b = m / "b";
  ASSERT_EQ(writeFile(a, "00000"), 0);
  struct stat before{};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  std::this_thread::sleep_for(20ms); // so that the link's change time differs
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  struct stat first{}, second{};
  ASSERT_EQ(::stat(a.c_str(), &first), 0);
  ASSERT_EQ(::stat(b.c_str(), &second), 0);
  EXPECT_EQ(first.st_nlink, 2u);
  EXPECT_TRUE(later(first.st_ctim, before.st_ctim)) << "the first name keeps the change time from before the link";
  EXPECT_EQ(first.st_ino, second.st_ino);

  // Appends alternate between the names: each lands at the end the other one made.
  ASSERT_EQ(append(b, "11111"), 0);
  ASSERT_EQ(append(a, "222"), 0);
  EXPECT_EQ(readFile(a), "0000011111222");
  // Again once the kernel has let go of both names (past their entry time-out).
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(append(b, "33"), 0);
  ASSERT_EQ(append(a, "44"), 0);
  EXPECT_EQ(readFile(b), "00000111112223344");

  // A lock taken through one name holds against the other.
  const int fdA = ::open(a.c_str(), O_RDWR | O_CLOEXEC);
  const int fdB = ::open(b.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fdA, 0);
  ASSERT_GE(fdB, 0);
  EXPECT_EQ(::flock(fdA, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(::flock(fdB, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(::flock(fdA, LOCK_UN), 0);
  struct flock range{};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_len = 10;
  EXPECT_EQ(::fcntl(fdA, F_OFD_SETLK, &range), 0);
  EXPECT_EQ(::fcntl(fdB, F_OFD_SETLK, &range), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fdA);
  ::close(fdB);

  // The first name goes; the file stays whole under the second and takes more.
  ASSERT_EQ(::unlink(a.c_str()), 0);
  ASSERT_EQ(append(b, "5"), 0);
  EXPECT_EQ(readFile(b), "000001111122233445");
  ASSERT_EQ(::stat(b.c_str(), &second), 0);
  EXPECT_EQ(second.st_nlink, 1u);
  EXPECT_FALSE(fs::exists(a));
  unmountDirectly(m, *process_);
}

// Names removed while a listing is read: every name that stays is listed, once.
TEST_P(LibraryAnswers, AListingMissesNoNameWhileOthersGo) {
  fs::path m = mountExample();
  ASSERT_TRUE(process_->running());
  const fs::path dir = m / "many";
  ASSERT_TRUE(fs::create_directory(dir));
  constexpr int kNames = 300;
  for (int i = 0; i < kNames; i++) ASSERT_EQ(writeFile(dir / ("f" + std::to_string(i)), ""), 0);
  DIR* listing = ::opendir(dir.c_str());
  ASSERT_NE(listing, nullptr);
  std::multiset<std::string> seen;
  std::set<std::string> removed;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    seen.insert(name);
    // the first half goes as soon as it was listed
    if (seen.size() <= kNames / 2) {
      ASSERT_EQ(::unlink((dir / name).c_str()), 0) << name;
      removed.insert(name);
    }
  }
  ::closedir(listing);
  for (int i = 0; i < kNames; i++) {
    const std::string name = "f" + std::to_string(i);
    if (!removed.contains(name)) {
      EXPECT_EQ(seen.count(name), 1u) << name << " was not listed once";
    }
  }
  unmountDirectly(m, *process_);
}

// An owner change that changes nothing still stamps the change time, through the path
// and through an open descriptor, as a local disk does.
TEST_P(LibraryAnswers, AnOwnerChangeThatChangesNothingStampsTheChangeTime) {
  fs::path m = mountExample();
  ASSERT_TRUE(process_->running());
  const fs::path f = m / "owned";
  ASSERT_EQ(writeFile(f, "x"), 0);
  struct stat before{}, after{};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::chown(f.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_TRUE(later(after.st_ctim, before.st_ctim)) << "chown(-1, -1) left the change time";
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  before = after;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(fd, &after), 0);
  EXPECT_TRUE(later(after.st_ctim, before.st_ctim)) << "fchown(-1, -1) left the change time";
  ::close(fd);
  unmountDirectly(m, *process_);
}

// PATH_MAX counts from the caller's directory: a caller working from a directory whose
// path from the mount's root is longer than PATH_MAX makes, reads, renames, links and
// removes files there as on a disk.
TEST_P(LibraryAnswers, DeepPathsCountFromTheCallersDirectory) {
  fs::path m = mountExample();
  ASSERT_TRUE(process_->running());
  const std::string part(200, 'd');
  int dir = ::open(m.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::size_t depth = 0;
  while (depth <= 2 * PATH_MAX) {
    ASSERT_EQ(::mkdirat(dir, part.c_str(), 0755), 0) << "at " << depth << ": " << std::strerror(errno);
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << "at " << depth << ": " << std::strerror(errno);
    ::close(dir);
    dir = next;
    depth += part.size() + 1;
  }
  const std::string text = "deep down";
  const int file = ::openat(dir, "f", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0) << std::strerror(errno);
  ASSERT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::close(file), 0);

  struct stat st{};
  EXPECT_EQ(::fstatat(dir, "f", &st, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, static_cast<off_t>(text.size()));
  EXPECT_EQ(::fchmodat(dir, "f", 0600, 0), 0) << std::strerror(errno);
  const timespec times[2] = {{1000, 0}, {2000, 0}};
  EXPECT_EQ(::utimensat(dir, "f", times, 0), 0) << std::strerror(errno);
  EXPECT_EQ(::renameat(dir, "f", dir, "g"), 0) << std::strerror(errno);
  EXPECT_EQ(::linkat(dir, "g", dir, "h", 0), 0) << std::strerror(errno);
  EXPECT_EQ(::symlinkat("g", dir, "s"), 0) << std::strerror(errno);
  char target[16] = {};
  EXPECT_EQ(::readlinkat(dir, "s", target, sizeof target - 1), 1) << std::strerror(errno);
  EXPECT_STREQ(target, "g");
  EXPECT_EQ(::mkdirat(dir, "sub", 0755), 0) << std::strerror(errno);

  EXPECT_EQ(::fstatat(dir, "h", &st, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_nlink, 2u);
  const int read = ::openat(dir, "h", O_RDWR | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(read, 0) << std::strerror(errno);
  EXPECT_EQ(::fstat(read, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the truncating open";
  EXPECT_EQ(::fsetxattr(read, "user.deep", "1", 1, 0), 0) << std::strerror(errno);
  char value[4] = {};
  EXPECT_EQ(::fgetxattr(read, "user.deep", value, sizeof value), 1) << std::strerror(errno);
  ::close(read);

  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(listing, 0) << std::strerror(errno);
  DIR* entries = ::fdopendir(listing);
  ASSERT_NE(entries, nullptr);
  std::set<std::string> names;
  while (dirent* entry = ::readdir(entries)) names.insert(entry->d_name);
  ::closedir(entries);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "g", "h", "s", "sub"}));

  for (const char* name : {"g", "h", "s"}) EXPECT_EQ(::unlinkat(dir, name, 0), 0) << name << ": " << std::strerror(errno);
  EXPECT_EQ(::unlinkat(dir, "sub", AT_REMOVEDIR), 0) << std::strerror(errno);
  ::close(dir);
  unmountDirectly(m, *process_);
}

// A file system that changes no owner (and no attribute at all) still lets chown(-1, -1)
// succeed: there is nothing to change, so nothing to refuse.
TEST_F(RoadTest, AnOwnerChangeThatChangesNothingSucceedsWhereNoOwnerChanges) {
  const fs::path m = world_->volumes() / "plain";
  ExampleProcess& process = mount(kPlain, m);
  ASSERT_TRUE(process.running());
  ASSERT_EQ(writeFile(m / "f", "x"), 0);
  EXPECT_EQ(::chown((m / "f").c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0) << std::strerror(errno);
  unmountDirectly(m, process);
}

INSTANTIATE_TEST_SUITE_P(Examples, LibraryAnswers, testing::Values(kPassthrough, kPassthroughLowLevel, kMemfs),
                         exampleTestName);

} // namespace
} // namespace roadtest
