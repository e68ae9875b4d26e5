// What users do and what file systems answer reaches them as on a local disk, through the
// whole road: read-only files made by their own creator on the user's own volume, ACLs,
// renames between two names of one file, files replaced while read, listings with one
// failing entry, flushes, appends beside other writers, and writers on a volume whose file
// system dies.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int result(int returned) { return returned == 0 ? 0 : errno; }

// Runs `operation` in a child with the account's credentials; its result is the exit status.
int asUser(const xpctest::TestAccount& user, const std::function<int()>& operation) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(255);
    ::_exit(operation() & 0xff);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class UserWork : public RoadTest, public testing::WithParamInterface<Example> {
protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user_ = std::make_unique<xpctest::TestAccount>(xpctest::TestAccount::Kind::user, "work");
    ASSERT_TRUE(user_->valid());
    // The user reaches the world's files (their scripts, their mirrored directory).
    ASSERT_EQ(::chmod(world_->root().c_str(), 0755), 0);
  }

  // Mounts the example as the user on a directory of the user's, mirroring one of theirs;
  // for others too, so that root checks what the user made.
  ExampleProcess& mountAsUser(const Example& example, const fs::path& m, const fs::path& source) {
    for (const auto& path : {m, source}) {
      fs::create_directories(path);
      EXPECT_EQ(::chown(path.c_str(), user_->uid(), user_->gid()), 0);
    }
    return mount(example, m,
                 {.source = source, .user = ExampleProcess::User{user_->uid(), user_->gid()}, .options = {"allow_other"}});
  }

  std::unique_ptr<xpctest::TestAccount> user_;
};

// The creator of a read-only file writes it through the descriptor the creation gave, on
// the user's own volume as on a disk, and the tools that make such files work there.
TEST_P(UserWork, AUserCreatesReadOnlyFilesOnTheirOwnVolume) {
  const Example& example = GetParam();
  const fs::path m = world_->root() / "home" / "m";
  ExampleProcess& process = mountAsUser(example, m, world_->root() / "home" / "source");
  ASSERT_TRUE(process.running());

  struct Case {
    const char* name;
    int access;
  };
  for (const Case& c : {Case{"wronly", O_WRONLY}, Case{"rdwr", O_RDWR}, Case{"append", O_WRONLY | O_APPEND},
                        Case{"rdwr-append", O_RDWR | O_APPEND}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    int outcome = asUser(*user_, [&] {
      int fd = ::open((m / name).c_str(), O_CREAT | O_EXCL | c.access | O_CLOEXEC, 0444);
      if (fd < 0) return errno;
      int error = ::write(fd, "ma", 2) == 2 && ::write(fd, "de", 2) == 2 ? 0 : errno;
      if (::close(fd) != 0 && !error) error = errno;
      return error;
    });
    EXPECT_EQ(outcome, 0) << std::strerror(outcome);
    EXPECT_EQ(readFile(m / name), "made");
    struct stat info {};
    ASSERT_EQ(::stat((m / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    EXPECT_EQ(info.st_uid, user_->uid());
    // Opened again, the mode holds: the creator's exception was for the creation alone.
    EXPECT_EQ(asUser(*user_, [&] { return ::open((m / name).c_str(), O_WRONLY | O_CLOEXEC) < 0 ? errno : 0; }),
              EACCES);
  }

  if (installed("git") && installed("tar")) {
    fs::path work = m / "work";
    ASSERT_EQ(asUser(*user_, [&] { return result(::mkdir(work.c_str(), 0755)); }), 0);
    std::string output;
    EXPECT_EQ(runScriptAs(user_->name(), work, world_->root() / "work.sh", R"sh(
      export HOME="$PWD"
      git init -q repo
      cd repo
      git config user.email t@example.org
      git config user.name t
      for i in 1 2 3; do
        seq 1 "$((i * 200))" > "file$i"
        git add "file$i"
        git commit -qm "commit $i"
      done
      git gc -q --prune=now
      git fsck --strict --no-progress
      test "$(git rev-list --count HEAD)" = 3
      cd ..
      printf 'kept\n' > original
      chmod 0444 original
      cp original copy
      (umask 0222 && printf 'one\ntwo\n' >> appended)
      test "$(cat appended)" = "$(printf 'one\ntwo')"
      test "$(stat -c %a appended)" = 444
      cp -p original copy-p
      test "$(cat copy copy-p)" = "$(printf 'kept\nkept')"
      mkdir tree
      printf 'packed\n' > tree/readonly
      chmod 0444 tree/readonly
      tar -cf tree.tar tree
      rm -rf tree
      tar -xf tree.tar
      test "$(cat tree/readonly)" = packed
      test "$(stat -c %a tree/readonly)" = 444
    )sh",
                    output),
              0)
        << output;
  } else {
    std::cout << "not run: git or tar is not installed\n";
  }
  unmountDirectly(m, process);
}

// A POSIX ACL is refused as by a file system without them: stored, it would deny or grant
// nothing, since the kernel judges access from the mode.
TEST_P(UserWork, PosixAclsAreRefusedAndTheModeDecides) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / example.name;
  ExampleProcess& process = mount(example, m, {.options = {"allow_other"}});
  ASSERT_TRUE(process.running());
  ASSERT_EQ(writeFile(m / "file", "secret"), 0);
  ASSERT_EQ(::chmod((m / "file").c_str(), 0644), 0);

  // version 2; user::rw-, user:<the user>:---, group::r--, mask::r--, other::r--
  auto acl = [&](std::uint16_t userPermissions, std::uint16_t mask) {
    struct Entry {
      std::uint16_t tag, permissions;
      std::uint32_t id;
    };
    std::vector<Entry> entries{{0x01, 6, ~0u}, {0x02, userPermissions, user_->uid()}, {0x04, 4, ~0u},
                               {0x10, mask, ~0u}, {0x20, 4, ~0u}};
    std::string bytes(4, '\0');
    std::uint32_t version = 2;
    std::memcpy(bytes.data(), &version, 4);
    for (const auto& entry : entries) bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string value;
  };
  for (const Case& c : {Case{"an entry that denies", acl(0, 4)}, Case{"an entry that grants through the mask", acl(7, 7)}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(result(::setxattr((m / "file").c_str(), "system.posix_acl_access", c.value.data(), c.value.size(), 0)),
              EOPNOTSUPP);
    struct stat info {};
    ASSERT_EQ(::stat((m / "file").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "the group bits follow no mask";
    EXPECT_EQ(asUser(*user_, [&] { return readFile(m / "file") == "secret" ? 0 : EACCES; }), 0);
    EXPECT_EQ(asUser(*user_, [&] { return ::open((m / "file").c_str(), O_WRONLY | O_CLOEXEC) < 0 ? errno : 0; }),
              EACCES);
  }
  char value[256];
  EXPECT_EQ(::getxattr((m / "file").c_str(), "system.posix_acl_access", value, sizeof value), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(result(::setxattr(m.c_str(), "system.posix_acl_default", value, 0, 0)), EOPNOTSUPP);
  char names[1024];
  ssize_t size = ::listxattr((m / "file").c_str(), names, sizeof names);
  ASSERT_GE(size, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(names, static_cast<std::size_t>(size)).find("posix_acl"), std::string::npos);
  unmountDirectly(m, process);
}

// rename(a, b) where b is another name of a's file does nothing, whatever the interface.
TEST_P(UserWork, ARenameOntoAnotherLinkOfTheFileDoesNothing) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / example.name;
  ExampleProcess& process = mount(example, m);
  ASSERT_TRUE(process.running());
  ASSERT_EQ(writeFile(m / "a", "linked"), 0);
  ASSERT_EQ(::link((m / "a").c_str(), (m / "b").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(result(::rename((m / "a").c_str(), (m / "b").c_str())), 0);
  EXPECT_EQ(list(m), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(m / "a"), "linked");
  EXPECT_EQ(readFile(m / "b"), "linked");
  // A replacing rename of another file still replaces.
  ASSERT_EQ(writeFile(m / "c", "other"), 0);
  EXPECT_EQ(result(::rename((m / "c").c_str(), (m / "b").c_str())), 0);
  EXPECT_EQ(list(m), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(m / "b"), "other");
  EXPECT_EQ(readFile(m / "a"), "linked");
  unmount(process);
}

// Readers never miss a file that a writer keeps replacing with rename(tmp, target), as
// editors and configuration writers save.
TEST_P(UserWork, ReadersNeverMissAFileReplacedByRename) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / example.name;
  ExampleProcess& process = mount(example, m);
  ASSERT_TRUE(process.running());
  const fs::path target = m / "config";
  ASSERT_EQ(writeFile(target, "version 0"), 0);

  std::atomic<bool> done{false};
  std::atomic<int> opens{0};
  std::atomic<int> failures{0};
  std::map<int, int> errors;
  std::mutex errorsLock;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ++opens;
        if (fd < 0) {
          ++failures;
          std::lock_guard guard(errorsLock);
          ++errors[errno];
          continue;
        }
        char buffer[64];
        if (::read(fd, buffer, sizeof buffer) <= 0) ++failures;
        ::close(fd);
      }
    });
  }
  int renamed = 0;
  for (int i = 1; i <= 2000; ++i) {
    fs::path temporary = m / ("config.tmp" + std::to_string(i % 2));
    if (writeFile(temporary, "version " + std::to_string(i)) != 0) break;
    if (::rename(temporary.c_str(), target.c_str()) != 0) break;
    ++renamed;
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(renamed, 2000);
  EXPECT_GT(opens.load(), 0);
  std::ostringstream seen;
  for (auto [error, count] : errors) seen << std::strerror(error) << " x" << count << "; ";
  EXPECT_EQ(failures.load(), 0) << "of " << opens.load() << " opens: " << seen.str();
  EXPECT_EQ(readFile(target), "version 2000");
  EXPECT_EQ(list(m), std::set<std::string>{"config"});
  unmount(process);
}

// Reopens what an O_PATH descriptor names through /proc: an open of the node the kernel holds,
// as a reader's open does after its path walk found the file.
int reopen(int held) { return ::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDONLY | O_CLOEXEC); }

// Replaces `target` by rename(tmp, target) with a file holding `text`.
int replace(const fs::path& target, const std::string& text) {
  const fs::path temporary = target.parent_path() / "tmp";
  if (int error = writeFile(temporary, text)) return error;
  return result(::rename(temporary.c_str(), target.c_str()));
}

std::string readAll(int fd) {
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// A reader whose path walk found a file just before a rename replaced it reads its attributes
// and opens it, as on a disk, from the first rename of the mount on (an O_PATH descriptor holds
// the file's node as the walk does, and nothing can look it up again by its name).
TEST_P(UserWork, AReplacedFileOpensThroughTheNodeAReaderFound) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / example.name;
  ExampleProcess& process = mount(example, m);
  ASSERT_TRUE(process.running());
  const fs::path target = m / "config";
  ASSERT_EQ(writeFile(target, "version 0"), 0);
  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    const std::string before = "version " + std::to_string(version - 1);
    int held = ::open(target.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    ASSERT_EQ(replace(target, "version " + std::to_string(version)), 0);
    struct stat status {};
    EXPECT_EQ(result(::fstat(held, &status)), 0) << std::strerror(errno);
    EXPECT_EQ(status.st_size, static_cast<off_t>(before.size()));
    int fd = reopen(held);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
      EXPECT_EQ(readAll(fd), before);
      ::close(fd);
    }
    ::close(held);
    EXPECT_EQ(readFile(target), "version " + std::to_string(version));
  }
  EXPECT_EQ(list(m), std::set<std::string>{"config"});
  unmount(process);
}

// What a replacing rename leaves is what a disk leaves: the directory lists the one name,
// and empties and goes at once, also while a reader still holds a replaced file (which the
// volume may keep under a hidden name until the kernel forgets it).
TEST_P(UserWork, ReplacingRenamesLeaveNothingBehind) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / example.name;
  ExampleProcess& process = mount(example, m);
  ASSERT_TRUE(process.running());
  for (const bool reader : {false, true}) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(testing::Message() << (reader ? "a reader holds the replaced file, " : "") << "round " << round);
      const fs::path d = m / ((reader ? "r" : "d") + std::to_string(round));
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      ASSERT_EQ(writeFile(d / "target", "0"), 0);
      int held = -1;
      for (int i = 0; i < 3; ++i) {
        if (reader) {
          if (held >= 0) ::close(held);
          held = ::open((d / "target").c_str(), O_PATH | O_CLOEXEC);
          ASSERT_GE(held, 0) << std::strerror(errno);
        }
        ASSERT_EQ(replace(d / "target", "x"), 0);
        EXPECT_EQ(list(d), std::set<std::string>{"target"});
      }
      EXPECT_EQ(result(::unlink((d / "target").c_str())), 0);
      EXPECT_EQ(list(d), std::set<std::string>{});
      EXPECT_EQ(result(::rmdir(d.c_str())), 0);
      if (held >= 0) ::close(held);
    }
  }
  unmount(process);
}

// Two writers append lines to one file, one through the volume, one directly in the
// mirrored directory: every line of both lands whole.
TEST_P(UserWork, AppendsLandAtTheRealEndBesideAnotherWriter) {
  const Example& example = GetParam();
  if (!example.mirrors) GTEST_SKIP() << example.name << " mirrors no directory";
  const fs::path m = world_->volumes() / example.name;
  ExampleProcess& process = mount(example, m);
  ASSERT_TRUE(process.running());
  ASSERT_EQ(writeFile(m / "log", ""), 0);

  auto appender = [](const fs::path& path, char tag, int& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      return;
    }
    for (int i = 0; i < 300 && !error; ++i) {
      std::string line = std::string(1, tag) + " " + std::to_string(i) + " " + std::string(40, tag) + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) error = errno ? errno : EIO;
    }
    if (::close(fd) != 0 && !error) error = errno;
  };
  int throughVolume = 0, direct = 0;
  std::thread inside([&] { appender(m / "log", 'v', throughVolume); });
  std::thread outside([&] { appender(source_ / "log", 'd', direct); });
  inside.join();
  outside.join();
  EXPECT_EQ(throughVolume, 0) << std::strerror(throughVolume);
  EXPECT_EQ(direct, 0) << std::strerror(direct);

  std::istringstream lines(readFile(source_ / "log"));
  std::map<char, std::set<int>> seen;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    char tag = 0;
    int number = -1;
    std::string filler;
    fields >> tag >> number >> filler;
    EXPECT_EQ(filler, std::string(40, tag)) << "a torn line: " << line;
    seen[tag].insert(number);
  }
  EXPECT_EQ(seen['v'].size(), 300u);
  EXPECT_EQ(seen['d'].size(), 300u);
  unmount(process);
}

INSTANTIATE_TEST_SUITE_P(Examples, UserWork, testing::Values(kPassthrough, kPassthroughLowLevel, kMemfs),
                         exampleTestName);

// ---- File systems that fail one thing ------------------------------------------------

const Example kFaultyPath{"faulty", FAULTY_PATH_FS, false};
const Example kFaultyLowLevel{"faulty_ll", FAULTY_LOWLEVEL_FS, false};

class FaultyFileSystem : public RoadTest, public testing::WithParamInterface<Example> {};

// One entry whose lookup fails fails that entry alone: the listing shows every name.
TEST_P(FaultyFileSystem, AnEntryThatFailsFailsAlone) {
  const fs::path m = world_->volumes() / "Faulty";
  ExampleProcess& process = mount(GetParam(), m);
  ASSERT_TRUE(process.running());
  const std::set<std::string> names{"good-a", "bad-eio", "bad-eacces", "bad-estale",
                                    "good-b", "flush-fails", "stored-at-flush"};
  for (int round = 0; round < 2; ++round) { // the second with what the kernel keeps of the first
    SCOPED_TRACE(round);
    DIR* directory = ::opendir(m.c_str());
    ASSERT_NE(directory, nullptr) << std::strerror(errno);
    std::set<std::string> listed;
    std::map<std::string, int> statted;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(directory);
      if (!entry) break;
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      listed.insert(name);
      struct stat info {};
      statted[name] = ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    EXPECT_EQ(errno, 0) << "the listing failed: " << std::strerror(errno);
    ::closedir(directory);
    EXPECT_EQ(listed, names);
    EXPECT_EQ(statted["bad-eio"], EIO);
    EXPECT_EQ(statted["bad-eacces"], EACCES);
    EXPECT_EQ(statted["bad-estale"], ESTALE);
    EXPECT_EQ(statted["good-a"], 0);
    EXPECT_EQ(statted["good-b"], 0);
  }
  EXPECT_EQ(readFile(m / "good-b"), "good-b");
  unmount(process);
}

// Each close reaches the file system's flush, and its answer is the close's.
TEST_P(FaultyFileSystem, EveryCloseFlushesAndItsErrorIsTheClosesError) {
  const fs::path m = world_->volumes() / "Faulty";
  ExampleProcess& process = mount(GetParam(), m);
  ASSERT_TRUE(process.running());

  int fd = ::open((m / "flush-fails").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, "data", 4), 4);
  errno = 0;
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);

  // What a file system stores at the flush is there once the file is closed, each time.
  EXPECT_EQ(writeFile(m / "stored-at-flush", "hello\n"), 0);
  EXPECT_EQ(readFile(m / "stored-at-flush"), "hello\n");
  EXPECT_EQ(writeFile(m / "stored-at-flush", "more\n", O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(readFile(m / "stored-at-flush"), "hello\nmore\n");
  unmount(process);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, FaultyFileSystem, testing::Values(kFaultyPath, kFaultyLowLevel),
                         exampleTestName);

// ---- A file system that dies ---------------------------------------------------------

// Root processes that keep using a volume, each in its own way, while its file system is
// killed: each stops at its first failure, whose errno is its exit status.
class Callers {
public:
  using Work = std::function<int(unsigned long)>; // one round: 0, or the errno it failed with
  // Starts one process per work; returns once each has done a few rounds.
  explicit Callers(const std::vector<Work>& works) {
    for (const Work& work : works) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return;
      pid_t child = ::fork();
      if (child == 0) {
        ::close(ready[0]);
        bool told = false;
        // Bounded: the test kills it after its bound.
        for (unsigned long round = 0; round < 10'000'000; ++round) {
          if (int error = work(round)) ::_exit(error);
          if (!told && round >= 20) told = ::write(ready[1], "r", 1) == 1;
        }
        ::_exit(0);
      }
      ::close(ready[1]);
      char byte;
      started_ = started_ && child > 0 && ::read(ready[0], &byte, 1) == 1;
      ::close(ready[0]);
      if (child > 0) children_.push_back(child);
    }
  }
  ~Callers() {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  Callers(const Callers&) = delete;
  Callers& operator=(const Callers&) = delete;

  bool started() const { return started_; }
  // Each one's errno once all ended within `bound`; -1 for one that went on or died otherwise.
  std::vector<int> ends(std::chrono::milliseconds bound) {
    std::vector<int> errors;
    for (pid_t child : children_) {
      int status = 0;
      bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, bound);
      if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
      }
      errors.push_back(ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    children_.clear();
    return errors;
  }

private:
  std::vector<pid_t> children_;
  bool started_ = true;
};

// Root processes that keep creating, writing, reading, listing and looking at files while
// the volume's file system is killed never create one in the directory underneath, and each
// call under way or after fails as on a FUSE mount whose server went: the connection is
// gone (ENOTCONN), or, for a call the kernel queued in the instant the module closes the
// device, aborted (ECONNABORTED, the kernel's own answer; no close can be atomic with a
// caller's next request). Never a broken pipe or a cancelled call. The dead mount stays
// until it is unmounted, and then nothing is left of it.
TEST_P(UserWork, NoWriteLandsUnderAVolumeWhoseFileSystemDied) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / "Dying";
  ExampleProcess& process = mount(example, m);
  ASSERT_TRUE(process.running());
  ASSERT_EQ(writeFile(m / "big", std::string(1 << 20, 'b')), 0);
  ASSERT_EQ(::mkdir((m / "listed").c_str(), 0755), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(writeFile(m / "listed" / std::to_string(i), "x"), 0);

  auto creates = [&](unsigned long round) {
    int fd = ::open((m / ("w-" + std::to_string(round))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = ::write(fd, "data", 4) == 4 ? 0 : errno;
    if (::close(fd) != 0 && !error) error = errno;
    return error;
  };
  // Open for good in each caller: what a file still open gets.
  auto writes = [&](unsigned long round) {
    static int fd = ::open((m / "big").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string chunk(64 << 10, static_cast<char>('a' + round % 26));
    return ::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>((round % 16) * chunk.size())) < 0 ? errno : 0;
  };
  auto reads = [&](unsigned long round) {
    static int fd = ::open((m / "big").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return errno;
    alignas(4096) static char chunk[64 << 10];
    return ::pread(fd, chunk, sizeof chunk, static_cast<off_t>((round % 16) * sizeof chunk)) < 0 ? errno : 0;
  };
  auto lists = [&](unsigned long) {
    DIR* directory = ::opendir((m / "listed").c_str());
    if (!directory) return errno;
    errno = 0;
    while (::readdir(directory)) {
    }
    int error = errno;
    ::closedir(directory);
    return error;
  };
  auto looks = [&](unsigned long round) {
    struct stat info {};
    return ::stat((m / "listed" / std::to_string(round % 50)).c_str(), &info) == 0 ? 0 : errno;
  };
  Callers callers({creates, creates, writes, reads, lists, looks});
  ASSERT_TRUE(callers.started()) << "the callers could not start";
  process.signal(SIGKILL);
  ASSERT_TRUE(process.wait(kEndBound));
  std::vector<int> ends = callers.ends(30s);
  for (std::size_t i = 0; i < ends.size(); ++i)
    EXPECT_TRUE(ends[i] == ENOTCONN || ends[i] == ECONNABORTED)
        << "caller " << i << ": " << (ends[i] > 0 ? std::strerror(ends[i]) : "did not fail");

  // Still in place and dead.
  struct stat info {};
  EXPECT_TRUE(eventually([&] { return ::stat(m.c_str(), &info) == -1 && errno == ENOTCONN; }, kEndBound))
      << "the mount does not answer as a dead one";
  EXPECT_TRUE(isMounted(m));
  EXPECT_EQ(writeFile(m / "late", "x"), ENOTCONN);
  ASSERT_EQ(::umount2(m.c_str(), 0), 0) << std::strerror(errno);
  expectNothingLeft();
  std::error_code error;
  EXPECT_TRUE(!fs::exists(m, error) || fs::is_empty(m, error)) << "written under the mount point";
}

} // namespace
} // namespace roadtest
