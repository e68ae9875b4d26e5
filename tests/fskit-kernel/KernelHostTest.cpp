#include "MountFixture.h"

#include "fskit/Error.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fskit::testing {
namespace {

using namespace std::chrono_literals;
using kernel::KernelHost;

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
}

// Runs `body` in a child process as user and group 65534; returns its exit status.
int asNobody(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using KernelHostTest = MountFixture;

// Aborts the FUSE connection mounted on `path` through the kernel's control
// file system, for a host that can no longer answer.
void abortConnection(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point != path) continue;
    std::string control = "/sys/fs/fuse/connections";
    if (!std::filesystem::exists(control + "/" + device.substr(device.find(':') + 1)))
      ::mount("none", control.c_str(), "fusectl", 0, nullptr);
    std::ofstream(control + "/" + device.substr(device.find(':') + 1) + "/abort") << "1";
  }
}

TEST_F(KernelHostTest, FilesAreCreatedWrittenReadBackTruncatedAndGuardedByTheirAttributes) {
  kernel::KernelHostOptions forEveryone;
  forEveryone.allowOther = true;
  mount(forEveryone);
  writeFile(at("note.txt"), "hello, kernel");
  EXPECT_EQ(readFile(at("note.txt")), "hello, kernel");
  EXPECT_EQ(readFile(behind("note.txt")), "hello, kernel");

  ASSERT_EQ(::truncate(at("note.txt").c_str(), 5), 0);
  EXPECT_EQ(readFile(at("note.txt")), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(at("note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // O_TRUNC and appends go through the same attribute and write paths.
  int fd = ::open(at("note.txt").c_str(), O_WRONLY | O_TRUNC | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "ab", 2), 2);
  ASSERT_EQ(::write(fd, "cd", 2), 2);
  ::close(fd);
  EXPECT_EQ(readFile(at("note.txt")), "abcd");

  ASSERT_EQ(::chmod(at("note.txt").c_str(), 0600), 0);
  ASSERT_EQ(::stat(behind("note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The kernel checks from the attributes: another user may neither change nor read it.
  std::string path = at("note.txt");
  EXPECT_EQ(asNobody([&] { return ::chmod(path.c_str(), 0666) == 0 ? 0 : errno; }), EPERM);
  EXPECT_EQ(asNobody([&] { return ::open(path.c_str(), O_RDONLY) >= 0 ? 0 : errno; }), EACCES);
  ASSERT_EQ(::chmod(at("note.txt").c_str(), 0644), 0);
  EXPECT_EQ(asNobody([&] { return ::open(path.c_str(), O_RDONLY) >= 0 ? 0 : errno; }), 0);

  // A file created by another user belongs to that user.
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0777), 0);
  std::string theirs = at("theirs");
  EXPECT_EQ(asNobody([&] {
              int created = ::open(theirs.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
              return created >= 0 ? 0 : errno;
            }),
            0);
  ASSERT_EQ(::stat(behind("theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  EXPECT_EQ(::open(at("note.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::unlink(at("note.txt").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(behind("note.txt")));
  EXPECT_EQ(::open(at("note.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(KernelHostTest, RenamesLinksAndDirectories) {
  mount();
  ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
  writeFile(at("a/one"), "1");
  writeFile(at("a/two"), "2");
  writeFile(at("b/three"), "3");

  // Within and across directories.
  ASSERT_EQ(::rename(at("a/one").c_str(), at("a/uno").c_str()), 0);
  ASSERT_EQ(::rename(at("a/uno").c_str(), at("b/uno").c_str()), 0);
  EXPECT_EQ(readFile(behind("b/uno")), "1");
  EXPECT_FALSE(std::filesystem::exists(behind("a/uno")));

  // Onto an existing name: replaced, and the source name is gone.
  ASSERT_EQ(::rename(at("a/two").c_str(), at("b/three").c_str()), 0);
  EXPECT_EQ(readFile(at("b/three")), "2");
  EXPECT_FALSE(std::filesystem::exists(at("a/two")));
  EXPECT_FALSE(std::filesystem::exists(behind("a/two")));

  // Exchange and no-replace.
  ASSERT_EQ(::renameat2(AT_FDCWD, at("b/uno").c_str(), AT_FDCWD, at("b/three").c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(readFile(at("b/uno")), "2");
  EXPECT_EQ(readFile(at("b/three")), "1");
  EXPECT_EQ(::renameat2(AT_FDCWD, at("b/uno").c_str(), AT_FDCWD, at("b/three").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile(at("b/three")), "1");
  EXPECT_EQ(::renameat2(AT_FDCWD, at("b/uno").c_str(), AT_FDCWD, at("a/nothing").c_str(), RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::renameat2(AT_FDCWD, at("b/uno").c_str(), AT_FDCWD, at("a/free").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(readFile(behind("a/free")), "2");

  // A directory onto a directory that is not empty: refused, nothing moved.
  ASSERT_EQ(::mkdir(at("c").c_str(), 0755), 0);
  EXPECT_EQ(::rename(at("c").c_str(), at("b").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(std::filesystem::is_directory(behind("c")));
  EXPECT_EQ(readFile(behind("b/three")), "1");

  // Hard and symbolic links.
  ASSERT_EQ(::link(at("b/three").c_str(), at("a/hard").c_str()), 0);
  struct stat original {}, linked {};
  ASSERT_EQ(::stat(at("b/three").c_str(), &original), 0);
  ASSERT_EQ(::stat(at("a/hard").c_str(), &linked), 0);
  EXPECT_EQ(original.st_ino, linked.st_ino);
  EXPECT_EQ(linked.st_nlink, 2u);
  writeFile(at("a/hard"), "shared");
  EXPECT_EQ(readFile(at("b/three")), "shared");
  ASSERT_EQ(::symlink("../b/three", at("a/soft").c_str()), 0);
  char target[64] = {};
  ASSERT_EQ(::readlink(at("a/soft").c_str(), target, sizeof target - 1), 10);
  EXPECT_STREQ(target, "../b/three");
  EXPECT_EQ(readFile(at("a/soft")), "shared");
  struct stat link {};
  ASSERT_EQ(::lstat(at("a/soft").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));

  // mkdir and rmdir.
  EXPECT_EQ(::rmdir(at("a").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::rmdir(at("c").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(behind("c")));
  ASSERT_EQ(::mkfifo(at("a/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::stat(behind("a/pipe").c_str(), &link), 0);
  EXPECT_TRUE(S_ISFIFO(link.st_mode));
}

TEST_F(KernelHostTest, ALargeDirectoryIsListedCompletelyOnce) {
  constexpr int count = 5000;
  std::set<std::string> expected;
  for (int i = 0; i < count; ++i) {
    std::string name = "entry-" + std::to_string(i);
    writeFile(behind(name), "");
    expected.insert(name);
  }
  mount();
  // Once plainly, once with every entry's attributes (as ls -l would).
  for (bool withAttributes : {false, true}) {
    SCOPED_TRACE(withAttributes ? "with attributes" : "names only");
    DIR* directory = ::opendir(mountPoint_.c_str());
    ASSERT_NE(directory, nullptr);
    std::multiset<std::string> seen;
    while (auto* entry = ::readdir(directory)) {
      seen.insert(entry->d_name);
      if (withAttributes) {
        struct stat st {};
        EXPECT_EQ(::fstatat(::dirfd(directory), entry->d_name, &st, AT_SYMLINK_NOFOLLOW), 0) << entry->d_name;
      }
    }
    ::closedir(directory);
    EXPECT_EQ(seen.count("."), 1u);
    EXPECT_EQ(seen.count(".."), 1u);
    seen.erase(".");
    seen.erase("..");
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
  }
}

TEST_F(KernelHostTest, ItemsTheKernelForgetsAreReclaimed) {
  auto volume = mount();
  std::size_t before = volume->liveItems();
  for (int i = 0; i < 200; ++i) writeFile(at("gone-" + std::to_string(i)), "x");
  EXPECT_GE(volume->liveItems(), before + 200);
  // An unlinked file's inode goes from the kernel at once, and with it the item.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(::unlink(at("gone-" + std::to_string(i)).c_str()), 0);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (volume->liveItems() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(volume->liveItems(), before);
  // Names looked up again get items again.
  writeFile(at("again"), "y");
  EXPECT_EQ(readFile(at("again")), "y");
}

// A volume that counts what the host asks of it.
class CountingVolume : public PassthroughVolume {
public:
  using PassthroughVolume::PassthroughVolume;

  void lookupItem(FSFileNameRef name, FSItemRef directory, Reply<FSItemRef, FSFileNameRef> reply) override {
    ++lookups;
    PassthroughVolume::lookupItem(std::move(name), std::move(directory), std::move(reply));
  }
  void enumerateDirectory(FSItemRef directory, FSDirectoryCookie startingAt, FSDirectoryVerifier verifier,
                          std::shared_ptr<FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<FSDirectoryEntryPacker> packer, Reply<FSDirectoryVerifier> reply) override {
    ++enumerations;
    PassthroughVolume::enumerateDirectory(std::move(directory), startingAt, verifier, std::move(attributes),
                                          std::move(packer), std::move(reply));
  }
  void xattr(FSFileNameRef name, FSItemRef item, Reply<Data> reply) override {
    if (name->string() == "security.capability") ++capabilityReads;
    PassthroughVolume::xattr(std::move(name), std::move(item), std::move(reply));
  }

  std::atomic<int> lookups{0};
  std::atomic<int> enumerations{0};
  std::atomic<int> capabilityReads{0};
};

// What the kernel was just told is not asked of the volume again: the node of a name it
// looked up (for an unlink or the source of a rename), the end of a listing, and that a
// file has no capability (which it asks before every write). What changed since is.
TEST_F(KernelHostTest, TheVolumeIsNotAskedAgainWhatTheKernelWasJustTold) {
  // Long validities, so that no answer expires while a loaded machine runs the test.
  kernel::KernelHostOptions options;
  options.entryValidity = 60s;
  options.attributeValidity = 60s;
  auto volume = mount<CountingVolume>(options);
  struct stat st{};

  writeFile(behind("a"), "a");
  writeFile(behind("b"), "b");
  ASSERT_EQ(::stat(at("a").c_str(), &st), 0);
  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(behind("a")));
  EXPECT_EQ(volume->lookups.exchange(0), 1);
  ASSERT_EQ(::stat(at("b").c_str(), &st), 0);
  ASSERT_EQ(::rename(at("b").c_str(), at("c").c_str()), 0);
  // The kernel's lookup of the destination, and the host's: something may have appeared there.
  EXPECT_EQ(volume->lookups.exchange(0), 3);
  EXPECT_EQ(readFile(behind("c")), "b");
  // The renamed name is no longer the node's: the kernel's request for it is looked up.
  ASSERT_EQ(::unlink(at("c").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(behind("c")));

  ASSERT_EQ(::mkdir(behind("listed").c_str(), 0755), 0);
  for (int i = 0; i < 5; ++i) writeFile(behind("listed/f" + std::to_string(i)), "x");
  volume->enumerations = 0;
  std::set<std::string> names;
  {
    DIR* directory = ::opendir(at("listed").c_str());
    ASSERT_NE(directory, nullptr);
    while (dirent* entry = ::readdir(directory)) names.insert(entry->d_name);
    ::closedir(directory);
  }
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(volume->enumerations.load(), 1) << "the listing's end was asked for again";

  // Writes to a file the host made ask nothing; to another, once; after a change of its
  // extended attributes, again.
  int made = ::open(at("made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(made, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::pwrite(made, "x", 1, i), 1);
  ::close(made);
  EXPECT_EQ(volume->capabilityReads.exchange(0), 0);
  writeFile(behind("old"), "old");
  int old = ::open(at("old").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::pwrite(old, "x", 1, i), 1);
  EXPECT_EQ(volume->capabilityReads.exchange(0), 1);
  // Whether the backing directory keeps such attributes or not, the change went to the volume.
  ::fremovexattr(old, "user.note");
  ASSERT_EQ(::pwrite(old, "y", 1, 0), 1);
  EXPECT_EQ(volume->capabilityReads.exchange(0), 1);
  ::close(old);
}

TEST_F(KernelHostTest, ExtendedAttributesWithTheirSizeProbes) {
  mount();
  writeFile(at("file"), "x");
  std::string path = at("file");
  ASSERT_EQ(::setxattr(path.c_str(), "user.colour", "blue", 4, 0), 0);
  ASSERT_EQ(::setxattr(path.c_str(), "user.shape", "round", 5, XATTR_CREATE), 0);
  EXPECT_EQ(::getxattr(path.c_str(), "user.colour", nullptr, 0), 4);
  char value[16] = {};
  EXPECT_EQ(::getxattr(path.c_str(), "user.colour", value, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(::getxattr(path.c_str(), "user.colour", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "blue");

  ssize_t listSize = ::listxattr(path.c_str(), nullptr, 0);
  ASSERT_GT(listSize, 0);
  std::vector<char> names(static_cast<std::size_t>(listSize));
  EXPECT_EQ(::listxattr(path.c_str(), names.data(), 3), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(::listxattr(path.c_str(), names.data(), names.size()), listSize);
  std::set<std::string> listed;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) listed.insert(names.data() + at);
  EXPECT_TRUE(listed.count("user.colour") && listed.count("user.shape"));

  struct Case {
    const char* name;
    int flags;
    int error;
  };
  for (const auto& c : std::vector<Case>{{"user.colour", XATTR_CREATE, EEXIST}, {"user.none", XATTR_REPLACE, ENODATA}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(::setxattr(path.c_str(), c.name, "v", 1, c.flags), -1);
    EXPECT_EQ(errno, c.error);
  }
  ASSERT_EQ(::setxattr(path.c_str(), "user.colour", "green", 5, XATTR_REPLACE), 0);
  ASSERT_EQ(::getxattr(behind("file").c_str(), "user.colour", value, sizeof value), 5);
  ASSERT_EQ(::removexattr(path.c_str(), "user.colour"), 0);
  EXPECT_EQ(::getxattr(path.c_str(), "user.colour", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(::removexattr(path.c_str(), "user.colour"), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(KernelHostTest, StatisticsAreTheVolumes) {
  mount();
  struct statvfs mounted {}, backing {};
  ASSERT_EQ(::statvfs(mountPoint_.c_str(), &mounted), 0);
  ASSERT_EQ(::statvfs(backing_.c_str(), &backing), 0);
  EXPECT_EQ(mounted.f_frsize, backing.f_frsize);
  EXPECT_EQ(mounted.f_blocks, backing.f_blocks);
  EXPECT_EQ(mounted.f_files, backing.f_files);
  EXPECT_EQ(mounted.f_namemax, 255u);
  EXPECT_TRUE(mounted.f_flag & ST_NOSUID);
  EXPECT_TRUE(mounted.f_flag & ST_NODEV);
}

TEST_F(KernelHostTest, EightThreadsReadAndWriteDifferentFilesAtOnce) {
  mount();
  constexpr int threads = 8;
  constexpr std::size_t size = 2 << 20;
  std::vector<std::future<bool>> results;
  for (int t = 0; t < threads; ++t) {
    results.push_back(std::async(std::launch::async, [this, t] {
      std::string data(size, '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + t * 7) & 0xff);
      std::string path = at("file-" + std::to_string(t));
      for (int round = 0; round < 2; ++round) {
        writeFile(path, data);
        if (readFile(path) != data) return false;
      }
      return readFile(behind("file-" + std::to_string(t))) == data;
    }));
  }
  for (auto& result : results) EXPECT_TRUE(result.get());
}

// Writes the bytes it was given only a while after the call, from a thread of
// its own, as a volume that passes them on to another process does.
class LateWritingVolume final : public PassthroughVolume {
public:
  using PassthroughVolume::PassthroughVolume;

  void write(Data contents, FSItemRef item, std::int64_t offset, Reply<std::int64_t> reply) override {
    std::thread([this, contents, item, offset, reply] {
      std::this_thread::sleep_for(2ms);
      PassthroughVolume::write(contents, item, offset, reply);
    }).detach();
  }
};

// The volume still holds a WRITE's bytes while the readers take the next
// requests: those must land elsewhere.
TEST_F(KernelHostTest, BytesAVolumeWritesLateAreTheOnesWritten) {
  mount<LateWritingVolume>();
  constexpr int threads = 6;
  constexpr std::size_t size = 3 << 20;
  std::vector<std::future<bool>> results;
  for (int t = 0; t < threads; ++t) {
    results.push_back(std::async(std::launch::async, [this, t] {
      std::string data(size, '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + t * 101) & 0xff);
      writeFile(at("late-" + std::to_string(t)), data);
      return readFile(behind("late-" + std::to_string(t))) == data;
    }));
  }
  for (auto& result : results) EXPECT_TRUE(result.get());
}

// Makes files, but refuses to open any.
class UnopenableVolume final : public PassthroughVolume {
public:
  using PassthroughVolume::PassthroughVolume;

  void openItem(FSItemRef, FSVolumeOpenModes, Reply<> reply) override { reply(fs_errorForPOSIXError(EIO)); }
};

// A file the volume made but cannot open fails its creation whole: nothing is left.
TEST_F(KernelHostTest, ACreationThatCannotBeOpenedLeavesNothing) {
  mount<UnopenableVolume>();
  errno = 0;
  EXPECT_EQ(::open(at("made").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(std::filesystem::exists(behind("made"))) << "left behind in the volume";
  EXPECT_FALSE(std::filesystem::exists(at("made")));
}

// The passthrough volume answers openItem while it holds the item's lock, as
// volumes do; an open that waited for another must not start inside that answer.
TEST_F(KernelHostTest, EightThreadsOpeningOneFileAtOnceAllGetThrough) {
  writeFile(behind("shared"), "contents");
  mount();
  constexpr int threads = 8;
  constexpr int rounds = 200;
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < threads; ++t) {
    openers.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        int fd = ::open(at("shared").c_str(), (t + round) % 3 == 0 ? O_RDWR : O_RDONLY);
        if (fd < 0 || ::close(fd) != 0) ++failures;
      }
      ++finished;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (finished.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (finished.load() < threads) {
    // A deadlocked reader is never released: abort the connection so that the
    // openers can end with the process, and leave.
    std::fprintf(stderr, "%d of %d openers still wait for the host after a minute\n", threads - finished.load(),
                 threads);
    abortConnection(mountPoint_.string());
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    std::_Exit(1);
  }
  for (auto& opener : openers) opener.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(readFile(at("shared")), "contents");
}

// Holds every read of the file named "held" until the test lets it go.
class HoldingVolume final : public PassthroughVolume {
public:
  using PassthroughVolume::PassthroughVolume;

  void read(FSItemRef item, std::int64_t offset, std::int64_t length, std::shared_ptr<FSMutableFileDataBuffer> buffer,
            Reply<std::int64_t> reply) override {
    if (cast(item)->name != "held") return PassthroughVolume::read(item, offset, length, buffer, reply);
    std::lock_guard guard(lock);
    heldReads.push_back(std::move(reply));
    held.notify_all();
  }
  bool waitForHeldRead(std::size_t count) {
    std::unique_lock guard(lock);
    return held.wait_for(guard, 60s, [&] { return heldReads.size() >= count; });
  }
  // Answers the held reads late, as a slow volume would.
  void releaseAll() {
    std::vector<Reply<std::int64_t>> replies;
    {
      std::lock_guard guard(lock);
      replies.swap(heldReads);
    }
    for (auto& reply : replies) reply(0, std::nullopt);
  }

  std::mutex lock;
  std::condition_variable held;
  std::vector<Reply<std::int64_t>> heldReads;
};

void ignoreSignal(int) {}

// Runs `call` on a thread of its own and signals that thread (a handler
// without SA_RESTART) every few milliseconds until the call ends; returns the
// call's errno (0 for success).
int callUnderSignals(const std::function<int()>& call, std::chrono::milliseconds& took) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  struct sigaction previous {};
  if (::sigaction(SIGUSR1, &action, &previous) != 0) return -1;
  std::promise<pthread_t> started;
  std::promise<int> outcome;
  auto begin = std::chrono::steady_clock::now();
  std::thread caller([&] {
    started.set_value(::pthread_self());
    outcome.set_value(call());
  });
  pthread_t thread = started.get_future().get();
  auto result = outcome.get_future();
  while (result.wait_for(20ms) != std::future_status::ready) ::pthread_kill(thread, SIGUSR1);
  caller.join();
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  ::sigaction(SIGUSR1, &previous, nullptr);
  return result.get();
}

TEST_F(KernelHostTest, AReadTheVolumeHoldsWaitsAloneAndSignalsDoNotCutItShort) {
  writeFile(behind("held"), std::string(8192, 'h'));
  writeFile(behind("other"), "free");
  auto volume = mount<HoldingVolume>();

  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
  std::thread answering([&] {
    if (!volume->waitForHeldRead(1)) return;
    // Only that caller waits.
    EXPECT_EQ(readFile(at("other")), "free");
    struct stat st {};
    EXPECT_EQ(::stat(at("held").c_str(), &st), 0);
    std::this_thread::sleep_for(300ms); // signals keep arriving meanwhile
    released = true;
    // Answered late, every read the caller's one may take.
    while (!done) {
      volume->releaseAll();
      std::this_thread::sleep_for(10ms);
    }
  });
  std::chrono::milliseconds took{};
  int error = callUnderSignals(
      [&] {
        // O_DIRECT: the caller waits for the request itself, where a signal can reach it.
        int fd = ::open(at("held").c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) return errno + 1000;
        alignas(4096) static char buffer[4096];
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        int result = count < 0 ? errno : 0;
        ::close(fd);
        return result;
      },
      took);
  done = true;
  answering.join();
  // The caller hears what the volume answered, not EINTR.
  EXPECT_TRUE(released);
  EXPECT_EQ(error, 0);
}

// Removes slowly, as a file system on a slow disk would; the first removal of
// "refused" fails.
class SlowRemovalVolume final : public PassthroughVolume {
public:
  using PassthroughVolume::PassthroughVolume;

  void removeItem(FSItemRef item, FSFileNameRef name, FSItemRef directory, Reply<> reply) override {
    std::thread([this, item, name, directory, reply] {
      std::this_thread::sleep_for(500ms);
      if (name->string() == "refused") return reply(fs_errorForPOSIXError(EACCES));
      PassthroughVolume::removeItem(item, name, directory, reply);
    }).detach();
  }
};

// The volume cannot stop a removal midway, so an interrupted unlink reports
// what the volume did: EINTR would tell the caller the file is still there.
TEST_F(KernelHostTest, AnInterruptedSlowUnlinkReportsWhatHappened) {
  writeFile(behind("doomed"), "x");
  writeFile(behind("refused"), "y");
  mount<SlowRemovalVolume>();
  struct Case {
    const char* name;
    int error;
    bool remains;
  };
  for (Case c : {Case{"doomed", 0, false}, Case{"refused", EACCES, true}}) {
    SCOPED_TRACE(c.name);
    std::string path = at(c.name);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::chrono::milliseconds took{};
    int error = callUnderSignals([&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; }, took);
    EXPECT_EQ(error, c.error);
    EXPECT_GE(took, 400ms);
    EXPECT_EQ(std::filesystem::exists(behind(c.name)), c.remains);
    // Later, too: nothing happens behind the caller's back.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(std::filesystem::exists(behind(c.name)), c.remains);
  }
}

TEST_F(KernelHostTest, UmountFromOutsideDeactivatesAndLeavesNothingBehind) {
  // A sanitizer runtime starts a thread of its own with the first thread the
  // process makes; have it running before counting.
  std::thread([] {}).join();
  std::size_t threadsBefore = threadCount();
  writeFile(behind("file"), "contents");
  auto volume = mount();
  EXPECT_TRUE(isMounted(mountPoint_.string()));
  EXPECT_EQ(readFile(at("file")), "contents");
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  EXPECT_GT(threadCount(), threadsBefore);

  ASSERT_EQ(std::system(("umount " + mountPoint_.string()).c_str()), 0);
  ASSERT_TRUE(host_->waitFor(60s));
  EXPECT_FALSE(isMounted(mountPoint_.string()));
  EXPECT_FALSE(volume->isActive());
  EXPECT_EQ(volume->deactivations(), 1);
  // Every item the kernel held was reclaimed; the volume keeps only its root.
  EXPECT_EQ(volume->liveItems(), 1u);
  host_.reset();
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(volume->deactivations(), 1);
}

TEST_F(KernelHostTest, TheHostUnmountsNormallyAndLazily) {
  writeFile(behind("file"), "contents");
  auto volume = mount();
  int fd = ::open(at("file").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Busy: a normal unmount is refused and service goes on.
  try {
    host_->unmount();
    ADD_FAILURE() << "unmount of a busy directory succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), EBUSY);
  }
  EXPECT_TRUE(isMounted(mountPoint_.string()));

  // Lazy: detached at once, served until the last open file goes.
  host_->unmount(KernelHost::UnmountMode::lazy);
  EXPECT_FALSE(isMounted(mountPoint_.string()));
  char buffer[16] = {};
  EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 8);
  EXPECT_FALSE(host_->waitFor(100ms));
  ::close(fd);
  ASSERT_TRUE(host_->waitFor(60s));
  EXPECT_EQ(volume->deactivations(), 1);
  EXPECT_THROW(host_->unmount(), Error);

  // Mounted again, then unmounted normally.
  volume = mount();
  EXPECT_EQ(readFile(at("file")), "contents");
  host_->unmount();
  ASSERT_TRUE(host_->waitFor(60s));
  EXPECT_FALSE(isMounted(mountPoint_.string()));
}

TEST_F(KernelHostTest, EndingReleasesACallerTheVolumeNeverAnswers) {
  writeFile(behind("held"), std::string(4096, 'h'));
  auto volume = mount<HoldingVolume>();
  auto result = std::async(std::launch::async, [&] {
    int fd = ::open(at("held").c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) return errno + 1000;
    alignas(4096) static char buffer[4096];
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    int error = count < 0 ? errno : 0;
    ::close(fd);
    return error;
  });
  ASSERT_TRUE(volume->waitForHeldRead(1));
  host_->end();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_NE(result.get(), 0);
  ASSERT_TRUE(host_->waitFor(60s));
  EXPECT_FALSE(isMounted(mountPoint_.string()));
  EXPECT_EQ(volume->deactivations(), 1);
  volume->releaseAll();
}

TEST_F(KernelHostTest, AMountPointThatIsNoDirectoryFailsBeforeTheVolumeIsActivated) {
  auto volume = std::make_shared<PassthroughVolume>(backing_.string());
  std::string file = (root_ / "plain").string();
  writeFile(file, "");
  const std::pair<std::string, int> cases[] = {{(root_ / "missing").string(), ENOENT}, {file, ENOTDIR}};
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(path);
    try {
      KernelHost::mount(volume, path);
      ADD_FAILURE() << "mounted on " << path;
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), code);
    }
    EXPECT_FALSE(isMounted(path));
  }
  EXPECT_FALSE(volume->isActive());
  EXPECT_EQ(volume->deactivations(), 0);
}

} // namespace
} // namespace fskit::testing
