// What a file system does on Linux directly, it does through a mount: a table of
// (operation, caller, expected result) run against each example file system mounted once
// through the whole road, as root, with an unprivileged caller where permission is the point.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iostream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the 0 or -1 of a system call into 0 or an errno. The call is written as the argument, so
// errno is read before the temporary path strings in it are destroyed.
int result(int returned) { return returned == 0 ? 0 : errno; }

// What `ls -l` asks: every name of a listing with its inode number, then each one's attributes.
struct Listed {
  // The number readdir gives, kept apart from the one in info so that a row can compare the two.
  ino_t listed;
  struct stat info;
};
// A directory that cannot be opened is recorded as a test failure and gives an empty map, so
// callers need no error path of their own.
std::map<std::string, Listed> listLong(const fs::path& directory) {
  std::map<std::string, Listed> entries;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) {
    ADD_FAILURE() << "opendir " << directory << ": " << std::strerror(errno);
    return entries;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    Listed listed{entry->d_ino, {}};
    // Asked relative to the open directory and without following links, so a link reports its own
    // attributes and a dangling one does not fail.
    EXPECT_EQ(::fstatat(::dirfd(dir), entry->d_name, &listed.info, AT_SYMLINK_NOFOLLOW), 0) << name;
    entries[name] = listed;
  }
  ::closedir(dir);
  return entries;
}

// The exit status of a shell command, its output thrown away.
int run(const std::string& command) {
  // A shell that was killed or could not be started counts as 128, so it is not mistaken for
  // success.
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The lines a shell command prints.
std::size_t lines(const std::string& command) {
  // Counts newline characters, so output without a final newline is one short, and a command that
  // cannot be started gives 0.
  std::size_t count = 0;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    for (int c; (c = std::fgetc(out)) != EOF;) count += c == '\n';
    ::pclose(out);
  }
  return count;
}

// What a row works on.
struct Volume {
  fs::path m;                       // the mount point
  // Empty for a file system that keeps its data itself. Rows that look below the mount test it
  // first, unless they are limited to mirrors.
  std::optional<fs::path> backing; // the mirrored directory, for mirrors
  // An unprivileged account: asUser() switches to it, and rows compare the owner of new files with
  // it.
  uid_t user;
  gid_t group;
};

enum class Caller { root, user };

// One line of the table. The rows share a mount and run in order, so a row may use what an earlier
// one left behind.
struct Row {
  const char* what;
  Caller caller;
  // 0 or an errno for most rows. Some user rows give an errno a meaning of their own, since only a
  // number comes back from the child process.
  int expected;
  // As root, before the operation.
  std::function<void(const Volume&)> prepare;
  // The operation, as the caller: 0 or an errno. Checks beside the result are made only
  // by root's rows (a user's runs in a child process).
  std::function<int(const Volume&)> operation;
  // Set for a row that reads the backing directory without testing whether there is one.
  bool mirrorsOnly = false;
};

// Runs `operation` in a child process with the user's credentials; its result comes back as
// the exit status.
int asUser(const Volume& volume, const std::function<int(const Volume&)>& operation) {
  // Giving up root cannot be undone in a process, so it is done in a child and the test itself
  // stays root for the next row.
  pid_t child = ::fork();
  if (child == 0) {
    // The order matters: groups and group ID can be changed only while the process is still root,
    // so setuid comes last. The child leaves by _exit, which runs none of the exit handlers and
    // flushes none of the buffers it copied from the test. A failed switch gives 255, which no row
    // expects.
    if (::setgroups(0, nullptr) != 0 || ::setgid(volume.group) != 0 || ::setuid(volume.user) != 0) ::_exit(255);
    ::_exit(operation(volume) & 0xff);
  }
  int status = 0;
  // A failed fork or a child killed by a signal gives -1, which matches no expected result.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ---- The table -------------------------------------------------------------------

std::vector<Row> table() {
  // The order of these rows is part of the table. The error rows need "errs" from the first one,
  // and the permission rows pass "public" and "roots" along. A row moved ahead of the one that
  // makes its files fails for the wrong reason.
  std::vector<Row> rows;

  // The errors of the namespace, each as a local disk gives it. All work in "errs", made
  // by the first row: a directory "d" holding "d/sub" and "d/f", a file "file", a link
  // "link" to it and two links "loop1" and "loop2" to each other.
  auto in = [](const Volume& v, const char* name) { return (v.m / "errs" / name).string(); };
  // The mode counts only when O_CREAT makes the file. A descriptor that does open is closed at
  // once, as only the outcome matters.
  auto openResult = [](const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  rows.push_back({"the namespace of the error rows", Caller::root, 0, nullptr, [in](const Volume& v) {
                    fs::create_directories(v.m / "errs" / "d" / "sub");
                    if (int error = writeFile(in(v, "d/f"), "f")) return error;
                    if (int error = writeFile(in(v, "file"), "0123456789")) return error;
                    if (::symlink("file", in(v, "link").c_str()) != 0) return errno;
                    // "loop2" does not exist yet. A symbolic link may be made to a name that is
                    // missing, so the two can point at each other.
                    if (::symlink("loop2", in(v, "loop1").c_str()) != 0) return errno;
                    return result(::symlink("loop1", in(v, "loop2").c_str()));
                  }});
  // A Row without caller and preparation. These rows run as root, who passes the permission
  // checks, so the error comes from the rules of the namespace.
  struct ErrorRow {
    const char* what;
    int expected;
    std::function<int(const Volume&)> operation;
  };
  // Several rows differ only in what the kernel looks at first. Opening "loop1" with O_CREAT and
  // O_EXCL gives EEXIST, because the last link is not followed and its name is taken. A plain open
  // of it follows the links round and gives ELOOP. In the same way O_NOFOLLOW refuses "link",
  // though the file behind it can be opened.
  const ErrorRow errorRows[] = {
      {"O_EXCL on an existing file", EEXIST,
       [=](const Volume& v) { return openResult(in(v, "file"), O_WRONLY | O_CREAT | O_EXCL); }},
      {"O_EXCL on a dangling link", EEXIST,
       [=](const Volume& v) { return openResult(in(v, "loop1"), O_WRONLY | O_CREAT | O_EXCL); }},
      {"O_NOFOLLOW on a link", ELOOP, [=](const Volume& v) { return openResult(in(v, "link"), O_RDONLY | O_NOFOLLOW); }},
      {"O_DIRECTORY on a file", ENOTDIR,
       [=](const Volume& v) { return openResult(in(v, "file"), O_RDONLY | O_DIRECTORY); }},
      {"a directory opened for writing", EISDIR, [=](const Volume& v) { return openResult(in(v, "d"), O_RDWR); }},
      {"a loop of links", ELOOP, [=](const Volume& v) { return openResult(in(v, "loop1"), O_RDONLY); }},
      {"a file taken for a directory", ENOTDIR, [=](const Volume& v) { return openResult(in(v, "file/x"), O_RDONLY); }},
      {"readlink of a file", EINVAL,
       [=](const Volume& v) {
         char target[16];
         // Success is a length and not 0, so result() does not fit here.
         return ::readlink(in(v, "file").c_str(), target, sizeof target) < 0 ? errno : 0;
       }},
      {"mkdir over a link", EEXIST, [=](const Volume& v) { return result(::mkdir(in(v, "link").c_str(), 0755)); }},
      {"rmdir of a directory with entries", ENOTEMPTY, [=](const Volume& v) { return result(::rmdir(in(v, "d").c_str())); }},
      {"rmdir of a file", ENOTDIR, [=](const Volume& v) { return result(::rmdir(in(v, "file").c_str())); }},
      {"unlink of a directory", EISDIR, [=](const Volume& v) { return result(::unlink(in(v, "d").c_str())); }},
      {"a hard link to a directory", EPERM,
       [=](const Volume& v) { return result(::link(in(v, "d").c_str(), in(v, "dlink").c_str())); }},
      {"a hard link over a name", EEXIST,
       [=](const Volume& v) { return result(::link(in(v, "file").c_str(), in(v, "d/f").c_str())); }},
      {"a directory renamed into itself", EINVAL,
       [=](const Volume& v) { return result(::rename(in(v, "d").c_str(), in(v, "d/sub/x").c_str())); }},
      {"a directory renamed over a file", ENOTDIR,
       [=](const Volume& v) { return result(::rename(in(v, "d/sub").c_str(), in(v, "file").c_str())); }},
      {"a file renamed over a directory", EISDIR,
       [=](const Volume& v) { return result(::rename(in(v, "file").c_str(), in(v, "d/sub").c_str())); }},
      {"a directory renamed over one with entries", ENOTEMPTY,
       [=](const Volume& v) {
         ::mkdir(in(v, "empty").c_str(), 0755);
         // The rename is refused, so "empty" stays behind, and the row that checks the leftovers
         // lists it.
         return result(::rename(in(v, "empty").c_str(), in(v, "d").c_str()));
       }},
      {"RENAME_NOREPLACE over a name", EEXIST,
       [=](const Volume& v) {
         // "d/f" exists, so the flag must turn a rename that would replace it into an error.
         return result(::renameat2(AT_FDCWD, in(v, "file").c_str(), AT_FDCWD, in(v, "d/f").c_str(), RENAME_NOREPLACE));
       }},
      {"truncate of a directory", EISDIR, [=](const Volume& v) { return result(::truncate(in(v, "d").c_str(), 0)); }},
      {"a write through a descriptor open for reading", EBADF,
       [=](const Volume& v) {
         int fd = ::open(in(v, "file").c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) return errno;
         // The error is kept before close, which may set errno itself.
         int error = ::write(fd, "x", 1) < 0 ? errno : 0;
         ::close(fd);
         return error;
       }},
      {"a symbolic link's target of PATH_MAX bytes", ENAMETOOLONG,
       [=](const Volume& v) {
         // PATH_MAX counts the terminating null, so the longest target has PATH_MAX - 1 characters
         // and this one is one too long.
         return result(::symlink(std::string(PATH_MAX, 't').c_str(), in(v, "longlink").c_str()));
       }},
  };
  // The operations are copied into the rows, because the array ends with this function while the
  // rows are returned.
  for (const auto& row : errorRows) rows.push_back({row.what, Caller::root, row.expected, nullptr, row.operation});
  // What the error rows leave is as it was.
  rows.push_back({"nothing an error row refused changed", Caller::root, 0, nullptr, [in](const Volume& v) {
                    // Among the refused operations were a rename onto "d/f", a write and a link to
                    // "file", so unchanged contents show that a refusal came before any effect.
                    EXPECT_EQ(readFile(in(v, "file")), "0123456789");
                    EXPECT_EQ(readFile(in(v, "d/f")), "f");
                    EXPECT_EQ(list(v.m / "errs"), (std::set<std::string>{"d", "empty", "file", "link", "loop1", "loop2"}));
                    EXPECT_EQ(list(v.m / "errs" / "d"), (std::set<std::string>{"f", "sub"}));
                    return 0;
                  }});

  // Device nodes: type and number end to end.
  for (auto [what, type, number] : {std::tuple{"mknod of a character device", S_IFCHR, makedev(1, 3)},
                                     std::tuple{"mknod of a block device", S_IFBLK, makedev(7, 200)}}) {
    // Captured by value: the tuple is gone when the loop moves on, and the row runs long after.
    rows.push_back({what, Caller::root, 0, nullptr, [type, number, what](const Volume& v) {
                      fs::path node = v.m / (std::string("dev-") + (type == S_IFCHR ? "c" : "b"));
                      if (::mknod(node.c_str(), type | 0600, number) != 0) return errno;
                      struct stat info {};
                      if (::lstat(node.c_str(), &info) != 0) return errno;
                      EXPECT_EQ(info.st_mode & S_IFMT, static_cast<mode_t>(type)) << what;
                      EXPECT_EQ(info.st_rdev, number) << what;
                      // On a mirror the node below must carry the same device number. A number
                      // altered on the way in and altered back on the way out would look right
                      // through the mount alone.
                      if (v.backing) {
                        struct stat below {};
                        EXPECT_EQ(::lstat((*v.backing / node.filename()).c_str(), &below), 0);
                        EXPECT_EQ(below.st_rdev, number) << what;
                      }
                      return 0;
                    }});
  }
  // These two types carry no device number, so 0 is passed and only the type is compared.
  rows.push_back({"mknod of a FIFO and a socket", Caller::root, 0, nullptr, [](const Volume& v) {
                    for (mode_t type : {S_IFIFO, S_IFSOCK}) {
                      fs::path node = v.m / (type == S_IFIFO ? "fifo" : "socket");
                      if (::mknod(node.c_str(), type | 0644, 0) != 0) return errno;
                      struct stat info {};
                      if (::lstat(node.c_str(), &info) != 0) return errno;
                      EXPECT_EQ(info.st_mode & S_IFMT, type);
                    }
                    return 0;
                  }});

  // One item, one inode number: stat, listing and stat again, and for mirrors the backing
  // file's own (so a new mount of the same tree shows the same).
  rows.push_back({"inode numbers of stat and listing agree", Caller::root, 0, nullptr, [](const Volume& v) {
                    fs::create_directories(v.m / "ino" / "sub");
                    if (int error = writeFile(v.m / "ino" / "file", "x")) return error;
                    std::map<std::string, ino_t> before;
                    for (const char* name : {"sub", "file"}) {
                      struct stat info {};
                      if (::lstat((v.m / "ino" / name).c_str(), &info) != 0) return errno;
                      // Taken before the directory is listed, so the listing and the second lstat
                      // are both held against a number the kernel had already seen.
                      before[name] = info.st_ino;
                    }
                    auto listed = listLong(v.m / "ino");
                    for (const auto& [name, ino] : before) {
                      // A name that the listing left out is added by the lookup as an entry of
                      // zeros, so it appears as a mismatch here rather than as a crash.
                      EXPECT_EQ(listed[name].listed, ino) << name << " listed";
                      EXPECT_EQ(listed[name].info.st_ino, ino) << name << " stat after the listing";
                      struct stat again {};
                      EXPECT_EQ(::lstat((v.m / "ino" / name).c_str(), &again), 0);
                      EXPECT_EQ(again.st_ino, ino) << name << " stat again";
                      if (v.backing) {
                        struct stat below {};
                        EXPECT_EQ(::lstat((*v.backing / "ino" / name).c_str(), &below), 0);
                        EXPECT_EQ(below.st_ino, ino) << name << " backing";
                      }
                    }
                    return 0;
                  }});
  // A listing's "." and ".." carry the directory's and its parent's own numbers, also after a
  // rename to another parent; the root's ".." is the root.
  rows.push_back({"inode numbers of . and .. in listings", Caller::root, 0, nullptr, [](const Volume& v) {
                    fs::create_directories(v.m / "dots" / "a" / "b");
                    fs::create_directories(v.m / "dots" / "c");
                    // The parent is looked up by its own path and compared with what readdir
                    // reports for "..", which comes from the file system.
                    auto expectDots = [](const fs::path& directory, const fs::path& parent) {
                      struct stat self {}, above {};
                      EXPECT_EQ(::stat(directory.c_str(), &self), 0);
                      EXPECT_EQ(::stat(parent.c_str(), &above), 0);
                      std::map<std::string, ino_t> listed;
                      if (DIR* dir = ::opendir(directory.c_str())) {
                        while (dirent* entry = ::readdir(dir)) listed[entry->d_name] = entry->d_ino;
                        ::closedir(dir);
                      }
                      EXPECT_EQ(listed["."], self.st_ino) << directory;
                      EXPECT_EQ(listed[".."], above.st_ino) << directory;
                    };
                    // At the root both arguments are the same. A path through ".." would leave the
                    // volume at this point, so the expected number has to come from the root
                    // itself.
                    expectDots(v.m, v.m);
                    expectDots(v.m / "dots" / "a" / "b", v.m / "dots" / "a");
                    if (::rename((v.m / "dots" / "a" / "b").c_str(), (v.m / "dots" / "c" / "b").c_str()) != 0)
                      return errno;
                    // The parent is now "c", so a number for ".." remembered from before the
                    // rename would be that of "a" and fail here.
                    expectDots(v.m / "dots" / "c" / "b", v.m / "dots" / "c");
                    return 0;
                  }});
  rows.push_back({"hard links: one number, fresh size through either name", Caller::root, 0, nullptr,
                  [](const Volume& v) {
                    if (int error = writeFile(v.m / "first", "abc")) return error;
                    if (::link((v.m / "first").c_str(), (v.m / "second").c_str()) != 0) return errno;
                    struct stat first {}, second {};
                    EXPECT_EQ(::stat((v.m / "first").c_str(), &first), 0);
                    EXPECT_EQ(::stat((v.m / "second").c_str(), &second), 0);
                    EXPECT_EQ(first.st_ino, second.st_ino);
                    EXPECT_EQ(second.st_nlink, 2u);
                    // The second name has just been looked up with a size of 3. The append goes
                    // through the first name, so an answer remembered for each name apart would
                    // still say 3 afterwards, where 3 + 4 = 7 is right.
                    if (int error = writeFile(v.m / "first", "defg", O_WRONLY | O_APPEND)) return error;
                    EXPECT_EQ(::stat((v.m / "second").c_str(), &second), 0);
                    EXPECT_EQ(second.st_size, 7);
                    EXPECT_EQ(readFile(v.m / "second"), "abcdefg");
                    return 0;
                  }});
  // A listing with attributes, then an append: each entry keeps its own size and data.
  rows.push_back({"ls -l, then append", Caller::root, 0, nullptr, [](const Volume& v) {
                    fs::create_directory(v.m / "sizes");
                    for (int i = 0; i < 12; ++i) {
                      std::string name = std::string("f").append(std::to_string(i));
                      // Size and letter both depend on i, so entries that got mixed up would show:
                      // "f0" is 1 byte of 'a' and "f7" is 701 bytes of 'h'.
                      if (int error = writeFile(v.m / "sizes" / name, std::string(100 * i + 1, char('a' + i))))
                        return error;
                    }
                    auto listed = listLong(v.m / "sizes");
                    EXPECT_EQ(listed.size(), 12u);
                    for (int i = 0; i < 12; ++i) {
                      std::string name = std::string("f").append(std::to_string(i));
                      EXPECT_EQ(listed[name].info.st_size, 100 * i + 1) << name;
                    }
                    // An append is placed at the end the kernel knows of, and that size came from
                    // the listing above. A wrong one would put the "!" inside the data or after a
                    // gap.
                    if (int error = writeFile(v.m / "sizes" / "f7", "!", O_WRONLY | O_APPEND)) return error;
                    std::string expected = std::string(701, 'h') + "!";
                    EXPECT_EQ(readFile(v.m / "sizes" / "f7"), expected);
                    if (v.backing) {
                      EXPECT_EQ(readFile(*v.backing / "sizes" / "f7"), expected);
                    }
                    return 0;
                  }});
  // The tools that walk trees see no directory change under them.
  rows.push_back({"find, du and rm -rf of a tree 10 deep", Caller::root, 0, nullptr, [](const Volume& v) {
                    fs::path level = v.m / "deep";
                    for (int depth = 0; depth < 10; ++depth) {
                      level /= std::string("d").append(std::to_string(depth));
                      // The first turn makes "deep" as well as "d0", since missing parents are
                      // created too.
                      fs::create_directories(level);
                      if (int error = writeFile(level / "file", "data")) return error;
                    }
                    std::string tree = (v.m / "deep").string();
                    // "deep" itself, ten directories and ten files make 21 lines. A directory
                    // visited twice or left out would change the count.
                    EXPECT_EQ(lines("find '" + tree + "'"), 21u);
                    EXPECT_EQ(run("du -s '" + tree + "'"), 0);
                    EXPECT_EQ(run("rm -rf '" + tree + "'"), 0);
                    EXPECT_FALSE(fs::exists(v.m / "deep"));
                    if (v.backing) {
                      EXPECT_FALSE(fs::exists(*v.backing / "deep"));
                    }
                    return 0;
                  }});
  // The name limit statfs advertises is the one the road keeps.
  rows.push_back({"a name of 256 bytes", Caller::root, ENAMETOOLONG, nullptr, [](const Volume& v) {
                    struct statvfs info {};
                    EXPECT_EQ(::statvfs(v.m.c_str(), &info), 0);
                    EXPECT_EQ(info.f_namemax, 255u);
                    // The longest name allowed must work, so that the refusal of the next byte
                    // shows the limit to be exactly 255.
                    EXPECT_EQ(writeFile(v.m / std::string(255, 'n'), "x"), 0);
                    return writeFile(v.m / std::string(256, 'n'), "x");
                  }});
  // A change of attributes works whoever else holds the item open.
  rows.push_back({"chmod, chown and utimes of a directory held open", Caller::root, 0, nullptr,
                  [](const Volume& v) {
                    fs::create_directory(v.m / "held");
                    // The descriptor stays open across the three changes, each of which goes by
                    // path and so knows nothing of it.
                    int fd = ::open((v.m / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (fd < 0) return errno;
                    // Each step runs only if the one before succeeded, so the row reports the
                    // first error, and the descriptor is closed either way.
                    int error = result(::chmod((v.m / "held").c_str(), 0700));
                    if (!error) error = result(::chown((v.m / "held").c_str(), 1, 1));
                    if (!error) error = result(::utimes((v.m / "held").c_str(), nullptr));
                    ::close(fd);
                    return error;
                  }});
  rows.push_back({"truncate by path while another holds the file read-only", Caller::root, 0, nullptr,
                  [](const Volume& v) {
                    if (int error = writeFile(v.m / "shared-read", "0123456789")) return error;
                    int fd = ::open((v.m / "shared-read").c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) return errno;
                    // The open descriptor allows no writing, so the change of size must not be
                    // sent through it. Four of the ten bytes are left.
                    int error = result(::truncate((v.m / "shared-read").c_str(), 4));
                    ::close(fd);
                    EXPECT_EQ(readFile(v.m / "shared-read"), "0123");
                    return error;
                  }});
  rows.push_back({"fsync and fdatasync of a written file", Caller::root, 0, nullptr, [](const Volume& v) {
                    int fd = ::open((v.m / "synced").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                    if (fd < 0) return errno;
                    // A short write sets no errno, so EIO stands for it.
                    int error = ::write(fd, "kept", 4) == 4 ? 0 : EIO;
                    if (!error) error = result(::fsync(fd));
                    if (!error) error = result(::fdatasync(fd));
                    ::close(fd);
                    return error;
                  }});
  // Paths as long as the system allows, whatever the path of what the file system serves.
  rows.push_back({"a path of PATH_MAX - 1 bytes", Caller::root, 0, nullptr, [](const Volume& v) {
                    std::string path = (v.m / "long").string();
                    if (::mkdir(path.c_str(), 0755) != 0) return errno;
                    // Adds directories of 200 characters while more than 20 bytes would still
                    // remain. From a start of 40 bytes, 20 turns of 201 give 4060, leaving room
                    // for a slash and a file name of 34, which makes 4095 in all.
                    while (path.size() + 1 + 200 < PATH_MAX - 1 - 20) {
                      path.append("/").append(200, 'p');
                      if (::mkdir(path.c_str(), 0755) != 0) return errno;
                    }
                    // Takes off the separating slash as well. The loop leaves between 20 and 220
                    // characters here when the start is short, so the last name is neither empty
                    // nor over the limit of 255.
                    std::size_t rest = PATH_MAX - 1 - path.size() - 1;
                    path.append("/").append(rest, 'f');
                    EXPECT_EQ(path.size(), std::size_t{PATH_MAX - 1});
                    if (int error = writeFile(path, "deep")) return error;
                    EXPECT_EQ(readFile(path), "deep");
                    return 0;
                  }});
  // FSKit's volume interface cannot express Linux's allocation modes: the system call says
  // so, and the C library's fallback writes instead.
  rows.push_back({"fallocate(2)", Caller::root, EOPNOTSUPP, nullptr, [](const Volume& v) {
                    int fd = ::open((v.m / "allocated").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                    if (fd < 0) return errno;
                    // The result is kept for the end of the row, as the calls that follow must
                    // succeed although this one is refused.
                    int error = result(::fallocate(fd, 0, 0, 1 << 20));
                    // posix_fallocate returns its error instead of setting errno, so it is
                    // compared directly and not passed to result().
                    EXPECT_EQ(::posix_fallocate(fd, 0, 1 << 20), 0);
                    struct stat info {};
                    EXPECT_EQ(::fstat(fd, &info), 0);
                    EXPECT_EQ(info.st_size, 1 << 20);
                    ::close(fd);
                    return error;
                  }});
  // A sparse file shows what it takes, not its size.
  rows.push_back({"a sparse file's blocks", Caller::root, 0, nullptr,
                  [](const Volume& v) {
                    int fd = ::open((v.m / "sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                    if (fd < 0) return errno;
                    // Three bytes at an offset of 1 GiB make a file of 1073741827 bytes, nearly
                    // all of it a hole.
                    int error = ::pwrite(fd, "end", 3, off_t{1} << 30) == 3 ? 0 : EIO;
                    ::close(fd);
                    if (error) return error;
                    struct stat through {}, below {};
                    EXPECT_EQ(::stat((v.m / "sparse").c_str(), &through), 0);
                    // The backing directory is used without a test, which is why this row is
                    // limited to mirrors.
                    EXPECT_EQ(::stat((*v.backing / "sparse").c_str(), &below), 0);
                    EXPECT_EQ(through.st_blocks, below.st_blocks);
                    // st_blocks counts units of 512 bytes, whatever block size the file system
                    // uses.
                    EXPECT_LT(through.st_blocks * 512, through.st_size);
                    return 0;
                  },
                  true});

  // Permission: the kernel judges from the attributes the road gives it.
  rows.push_back({"a user creates in a sticky world-writable directory and owns the file", Caller::user, 0,
                  [](const Volume& v) {
                    fs::create_directory(v.m / "public");
                    // Set by chmod because the mode given to mkdir is cut by the umask. A failed
                    // ASSERT leaves only this preparation, and the operation still runs.
                    ASSERT_EQ(::chmod((v.m / "public").c_str(), 01777), 0);
                  },
                  [](const Volume& v) {
                    // This runs in a child process, where a failed EXPECT would be lost, so
                    // problems are returned as numbers and the owner is checked by root's row that
                    // follows.
                    if (int error = writeFile(v.m / "public" / "mine", "user's")) return error;
                    return result(::symlink("mine", (v.m / "public" / "mine-link").c_str()));
                  }});
  rows.push_back({"the user's file and link belong to the user", Caller::root, 0, nullptr, [](const Volume& v) {
                    for (const char* name : {"mine", "mine-link"}) {
                      struct stat info {};
                      // lstat, so that the link's own owner is read and not that of "mine", to
                      // which it points.
                      if (::lstat((v.m / "public" / name).c_str(), &info) != 0) return errno;
                      EXPECT_EQ(info.st_uid, v.user) << name;
                      EXPECT_EQ(info.st_gid, v.group) << name;
                    }
                    return 0;
                  }});
  rows.push_back({"a user changes the group of and removes the user's link in a sticky directory", Caller::user, 0,
                  nullptr, [](const Volume& v) {
                    fs::path link = v.m / "public" / "mine-link";
                    // An ID of -1 leaves the owner as it is. An owner may give a file to a group
                    // they belong to, so this needs no privilege, but it must act on the link and
                    // not on its target.
                    if (::lchown(link.c_str(), static_cast<uid_t>(-1), v.group) != 0) return errno;
                    // The sticky bit lets the user remove this entry because the link is theirs.
                    // In the row about root's file the same directory refuses.
                    return result(::unlink(link.c_str()));
                  }});
  rows.push_back({"a user creates in a directory of root's", Caller::user, EACCES,
                  [](const Volume& v) { fs::create_directory(v.m / "roots"); },
                  [](const Volume& v) { return writeFile(v.m / "roots" / "intruder", "x"); }});
  // EPERM and not EACCES: the mode bits have no say in a chmod, only ownership does. The rows that
  // create or read are stopped by the bits and give EACCES.
  rows.push_back({"a user changes the mode of root's file", Caller::user, EPERM,
                  [](const Volume& v) { ASSERT_EQ(writeFile(v.m / "roots" / "owned", "x"), 0); },
                  [](const Volume& v) { return result(::chmod((v.m / "roots" / "owned").c_str(), 0666)); }});
  rows.push_back({"a user reads root's private file", Caller::user, EACCES,
                  [](const Volume& v) {
                    ASSERT_EQ(writeFile(v.m / "roots" / "private", "secret"), 0);
                    // Root writes the file first and closes it to others afterwards, so the umask
                    // has no part in the final mode.
                    ASSERT_EQ(::chmod((v.m / "roots" / "private").c_str(), 0600), 0);
                  },
                  [](const Volume& v) {
                    int fd = ::open((v.m / "roots" / "private").c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) return errno;
                    ::close(fd);
                    return 0;
                  }});
  // The directory's mode lets anyone write, so only the sticky bit stands in the way: the user
  // owns neither the file nor the directory.
  rows.push_back({"a user removes root's file from a sticky directory", Caller::user, EPERM,
                  [](const Volume& v) { ASSERT_EQ(writeFile(v.m / "public" / "roots", "x"), 0); },
                  [](const Volume& v) { return result(::unlink((v.m / "public" / "roots").c_str())); }});

  // A set-group-ID directory shares its group with what is made in it, as on a local disk.
  rows.push_back({"what root makes in a set-group-ID directory of the user's group takes that group",
                  Caller::root, 0,
                  [](const Volume& v) {
                    fs::create_directory(v.m / "team");
                    // The owner stays root and only the group is the user's. Root's own group
                    // differs from it, so an entry that took its maker's group would be noticed.
                    ASSERT_EQ(::chown((v.m / "team").c_str(), 0, v.group), 0);
                    ASSERT_EQ(::chmod((v.m / "team").c_str(), 02777), 0);
                  },
                  [](const Volume& v) {
                    const fs::path team = v.m / "team";
                    // File, directory, link and FIFO are each made by a different system call, and
                    // each of them has to take over the group.
                    if (int error = writeFile(team / "file", "shared")) return error;
                    if (::mkdir((team / "sub").c_str(), 0755) != 0) return errno;
                    if (::symlink("file", (team / "link").c_str()) != 0) return errno;
                    if (::mknod((team / "fifo").c_str(), S_IFIFO | 0644, 0) != 0) return errno;
                    for (const char* name : {"file", "sub", "link", "fifo"}) {
                      struct stat info {};
                      EXPECT_EQ(::lstat((team / name).c_str(), &info), 0);
                      EXPECT_EQ(info.st_gid, v.group) << name;
                      if (v.backing) {
                        struct stat below {};
                        EXPECT_EQ(::lstat((*v.backing / "team" / name).c_str(), &below), 0);
                        EXPECT_EQ(below.st_gid, v.group) << name << " below";
                      }
                    }
                    struct stat sub {}, file {};
                    EXPECT_EQ(::stat((team / "sub").c_str(), &sub), 0);
                    // mkdir asked for 0755, so the leading 2 comes from the parent and entries
                    // made further down will share the group as well.
                    EXPECT_EQ(sub.st_mode & 07777, static_cast<mode_t>(02755)) << "a new directory keeps the bit";
                    EXPECT_EQ(::stat((team / "file").c_str(), &file), 0);
                    EXPECT_EQ(file.st_mode & S_ISGID, 0u) << "a new file does not take the bit";
                    return 0;
                  }});
  // The group comes without its privilege: a set-group-ID program of a group its maker is not
  // in loses the bit (the result is the bit's errno when it stays).
  rows.push_back({"a user's set-group-ID program in a set-group-ID directory of root's group", Caller::user, 0,
                  [](const Volume& v) {
                    fs::create_directory(v.m / "rootgroup");
                    ASSERT_EQ(::chmod((v.m / "rootgroup").c_str(), 02777), 0);
                  },
                  [](const Volume& v) {
                    // O_EXCL makes sure that this call creates the file, so the mode seen
                    // afterwards comes from creation and not from an earlier file.
                    int fd = ::open((v.m / "rootgroup" / "program").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                    02755);
                    if (fd < 0) return errno;
                    struct stat info {};
                    int error = result(::fstat(fd, &info));
                    ::close(fd);
                    if (error) return error;
                    // EINVAL marks the case where the group was not taken from the directory.
                    // Without this test a file in the user's own group could not be told from one
                    // that lost its bit.
                    if (info.st_gid != 0) return EINVAL;
                    return (info.st_mode & S_ISGID) ? EPERM : 0;
                  }});
  // A member of the group through a supplementary group keeps the bit, and a program keeps
  // its set-user-ID bit (the result is ENOENT when the set-group-ID bit went, EPERM when the
  // set-user-ID bit did).
  rows.push_back({"a set-user-ID and set-group-ID program of a supplementary member in a set-group-ID directory",
                  Caller::root, 0,
                  [](const Volume& v) {
                    fs::create_directory(v.m / "members");
                    ASSERT_EQ(::chmod((v.m / "members").c_str(), 02777), 0);
                  },
                  [](const Volume& v) {
                    // Forks by itself and runs as a root row, because asUser() drops all
                    // supplementary groups and this case needs one.
                    pid_t child = ::fork();
                    if (child == 0) {
                      const gid_t rootGroup = 0;
                      // Group 0 is given as a supplementary group and the user's group as the main
                      // one, again with setuid last. A switch that fails ends the child with 255.
                      if (::setgroups(1, &rootGroup) != 0 || ::setgid(v.group) != 0 || ::setuid(v.user) != 0)
                        ::_exit(255);
                      int fd = ::open((v.m / "members" / "program").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                      06755);
                      if (fd < 0) ::_exit(errno & 0xff);
                      struct stat info {};
                      int error = ::fstat(fd, &info) == 0 ? 0 : errno;
                      ::close(fd);
                      if (error) ::_exit(error & 0xff);
                      // EINVAL again means that the directory's group was not taken over. It is
                      // tested first, since the two bits below mean something only for a file of
                      // that group.
                      if (info.st_gid != 0) ::_exit(EINVAL);
                      if (!(info.st_mode & S_ISGID)) ::_exit(ENOENT);
                      ::_exit((info.st_mode & S_ISUID) ? 0 : EPERM);
                    }
                    int status = 0;
                    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
                    return WEXITSTATUS(status);
                  }});
  return rows;
}

// ---- Mounting ----------------------------------------------------------------------

class Conformance : public RoadTest, public testing::WithParamInterface<Example> {
protected:
  void SetUp() override {
    RoadTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to be
    // asked for before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    user_ = std::make_unique<xpctest::TestAccount>(xpctest::TestAccount::Kind::user, "conform");
    ASSERT_TRUE(user_->valid());
  }

  // Held by the fixture, so the account is there for as long as the test body runs programs and
  // owns files under its name.
  std::unique_ptr<xpctest::TestAccount> user_;
};

TEST_P(Conformance, BehavesAsOnALocalDisk) {
  const Example& example = GetParam();
  Volume volume{world_->volumes() / example.name, std::nullopt, user_->uid(), user_->gid()};
  if (example.mirrors) {
    // Deeper than the mount point, so that a path of the mount is longer below.
    volume.backing = world_->root() / "source" / std::string(150, 's');
    fs::create_directories(*volume.backing);
  }
  // Mounted by root for the user rows too.
  ExampleProcess& process = mount(example, volume.m, {.source = volume.backing, .options = {"allow_other"}});
  ASSERT_TRUE(process.running());

  // The whole table runs on one mount. A row that fails does not stop the rest, though later rows
  // may then miss what it should have made.
  for (const Row& row : table()) {
    if (row.mirrorsOnly && !example.mirrors) continue;
    SCOPED_TRACE(row.what);
    // Runs in the test process as root, also for user rows, so a user finds files and modes they
    // could not have made.
    if (row.prepare) row.prepare(volume);
    int outcome = row.caller == Caller::root ? row.operation(volume) : asUser(volume, row.operation);
    EXPECT_EQ(outcome, row.expected) << row.what << ": " << std::strerror(outcome);
  }
  unmountDirectly(volume.m, process);
}

INSTANTIATE_TEST_SUITE_P(Examples, Conformance, testing::Values(kPassthrough, kPassthroughLowLevel, kMemfs),
                         [](const testing::TestParamInfo<Example>& info) {
                           std::string name = info.param.name;
                           // The name becomes part of a test name, where googletest advises
                           // against underscores.
                           std::replace(name.begin(), name.end(), '_', 'X');
                           return name;
                         });

// The tools people run on a tree work in a volume as on a local disk: one table of shell
// scripts, each run in a fresh directory of the volume with LOCAL naming a fresh directory
// on the local disk beside it.
struct Workload {
  const char* what;
  const char* tool; // the row runs only where it is installed
  const char* script;
  // The user then owns both directories, the one on the volume and the one beside it.
  bool asUser = false; // in a directory of the user's, as the user
};

// Every kind of item rsync -a carries; ownership too when root runs it.
const char* const kRsyncScript = R"sh(
      mkdir -p "$LOCAL/tree/sub/deeper"
      printf 'one\n' > "$LOCAL/tree/one"
      head -c 300000 /dev/urandom > "$LOCAL/tree/sub/big"
      printf 'x' > "$LOCAL/tree/sub/deeper/private"
      chmod 0600 "$LOCAL/tree/sub/deeper/private"
      chmod 0750 "$LOCAL/tree/sub"
      ln -s ../one "$LOCAL/tree/sub/link"
      ln "$LOCAL/tree/one" "$LOCAL/tree/one-again"
      touch -d '2001-02-03 04:05:06' "$LOCAL/tree/one" "$LOCAL/tree/sub"
      if [ "$(id -u)" = 0 ]; then chown -h 1:1 "$LOCAL/tree/sub/link"; fi
      rsync -aH "$LOCAL/tree/" copy/
      test -z "$(rsync -aHi --dry-run "$LOCAL/tree/" copy/)"
      diff -r "$LOCAL/tree" copy
      rsync -aH --delete copy/ "$LOCAL/back/"
      diff -r "$LOCAL/tree" "$LOCAL/back"
    )sh";

// Each script ends at the first command that fails, so a bare test is enough as a check. For
// sqlite, of the keys 1 to 1000, 142 are divisible by 7 and get changed, and 90 are divisible by
// 11 and get deleted, which leaves 910 rows. Twelve keys are divisible by 77 and so were both,
// which leaves 142 - 12 = 130 changed ones. The last git line fails if status prints anything,
// since its own exit status would not tell.
const Workload kWorkloads[] = {
    {"rsync -a into the volume, then nothing left to copy", "rsync", kRsyncScript},
    {"rsync -a by a user into a directory of theirs", "rsync", kRsyncScript, true},
    {"git commit, gc and fsck", "git", R"sh(
      git init -q repo
      cd repo
      git config user.email t@example.org
      git config user.name t
      for i in 1 2 3 4; do
        seq 1 "$((i * 300))" > "file$i"
        git add "file$i"
        git commit -qm "commit $i"
      done
      git gc -q --prune=now
      git fsck --strict --no-progress
      test "$(git rev-list --count HEAD)" = 4
      git status --porcelain | (! grep .)
    )sh"},
    {"sqlite with a rollback journal and with a write-ahead log", "sqlite3", R"sh(
      for mode in delete wal; do
        sqlite3 "$mode.db" "pragma journal_mode=$mode;" \
          "create table t(k integer primary key, v text);" \
          "begin; with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000)
             insert into t(v) select hex(randomblob(32)) from n; commit;" \
          "update t set v = 'changed' where k % 7 = 0;" \
          "delete from t where k % 11 = 0;" >/dev/null
        test "$(sqlite3 "$mode.db" 'pragma integrity_check;')" = ok
        test "$(sqlite3 "$mode.db" 'select count(*) from t;')" = 910
        sqlite3 "$mode.db" 'vacuum;'
        test "$(sqlite3 "$mode.db" "select count(*) from t where v = 'changed';")" = 130
      done
    )sh"},
};

bool installed(const std::string& tool) { return run("command -v " + tool) == 0; }

// Runs `script` with sh -ex in `directory`, as `user` when given one; its exit status and
// what it printed.
int runScript(const std::string& script, const fs::path& directory, const fs::path& local,
              const std::optional<std::string>& user, std::string& output) {
  // Placed beside the local directory and not in it, so that a script which copies or compares
  // that directory does not meet itself.
  fs::path file = local.string() + ".sh";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the shell reads it.
  std::ofstream(file) << script;
  std::string command =
      "cd '" + directory.string() + "' && LOCAL='" + local.string() + "' sh -ex '" + file.string() + "'";
  // The command is put inside double quotes, so it may hold the single quotes around the paths but
  // no double quote, dollar sign or backquote. The shell is named because the account's own may
  // not allow commands.
  if (user) command = "su -s /bin/sh " + *user + " -c \"" + command + "\"";
  return runShell(command, output);
}

TEST_P(Conformance, ToolsWorkAsOnALocalDisk) {
  const Example& example = GetParam();
  fs::path m = world_->volumes() / example.name;
  ExampleProcess& process = mount(example, m, {.options = {"allow_other"}}); // some run as a user
  ASSERT_TRUE(process.running());

  int number = 0;
  for (const Workload& workload : kWorkloads) {
    SCOPED_TRACE(workload.what);
    if (!installed(workload.tool)) {
      std::cout << "not run, " << workload.tool << " is not installed: " << workload.what << "\n";
      continue;
    }
    fs::path directory = m / ("work-" + std::to_string(number));
    // Counted up here, after the line above has used the same number, so both directories share
    // it. A workload that is skipped uses none.
    fs::path local = world_->root() / ("local-" + std::to_string(number++));
    fs::create_directory(directory);
    fs::create_directory(local);
    std::optional<std::string> user;
    if (workload.asUser) {
      user = user_->name();
      // The local directory and the script lie below this one, so the user must be able to pass
      // through it.
      ASSERT_EQ(::chmod(world_->root().c_str(), 0755), 0);
      for (const auto& path : {directory, local}) ASSERT_EQ(::chown(path.c_str(), user_->uid(), user_->gid()), 0);
    }
    std::string output;
    EXPECT_EQ(runScript(workload.script, directory, local, user, output), 0) << output;
    // Clears the volume for the next workload and is a check as well: whatever the tool left,
    // hidden files included, must be removable.
    EXPECT_EQ(run("rm -rf '" + directory.string() + "'"), 0);
    EXPECT_FALSE(fs::exists(directory));
  }
  unmountDirectly(m, process);
}

// On a volume a user serves, root's creations fail (the owner change is refused) and leave
// nothing behind.
TEST_F(Conformance, AFailedCreationLeavesNothing) {
  // This test has no parameter, so it names its example itself and must not call GetParam().
  fs::path source = world_->root() / "users-source";
  fs::create_directory(source);
  // The file system runs as the user and works in this directory with the user's rights, so it has
  // to be theirs. The creations then fail over the new owner and not for want of write permission.
  ASSERT_EQ(::chown(source.c_str(), user_->uid(), user_->gid()), 0);
  fs::path m = world_->volumes() / "Users";
  ExampleProcess& process =
      mount(kPassthroughLowLevel, m,
            {.source = source, .user = ExampleProcess::User{user_->uid(), user_->gid()}, .options = {"allow_other"}});
  ASSERT_TRUE(process.running());

  // Four ways to create, each with its own request to the file system, so each has to clean up for
  // itself.
  EXPECT_EQ(writeFile(m / "file", "x"), EPERM);
  EXPECT_EQ(result(::mkdir((m / "dir").c_str(), 0755)), EPERM);
  EXPECT_EQ(result(::mknod((m / "fifo").c_str(), S_IFIFO | 0644, 0)), EPERM);
  EXPECT_EQ(result(::symlink("target", (m / "link").c_str())), EPERM);
  // Looked at below the mount, where an entry made and then not removed is visible even if the
  // volume no longer shows it. This covers the FIFO and the link too.
  EXPECT_TRUE(fs::is_empty(source)) << "left behind in the file system";
  // Asked through the mount as well, since the kernel might still hold a name whose creation was
  // refused.
  EXPECT_FALSE(fs::exists(m / "file"));
  EXPECT_FALSE(fs::exists(m / "dir"));
  unmountDirectly(m, process);
}

} // namespace
} // namespace roadtest
