/*
 * Walks paths with PathWalk and checks which are opened and which error ends the others: links,
 * pseudo file systems and FUSE volumes are not walked through. walkError turns each walk into a
 * number, so that cases fit in tables. The later tests need root: they mount a volume that never
 * answers, or use ActingAs to walk with another user's rights on one thread.
 */
#include "SilentVolume.h"

#include "privileged/ActingAs.h"
#include "privileged/Mounts.h"
#include "privileged/PathWalk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <system_error>

namespace privileged {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The error a walk ends with; 0 when it opened something.
int walkError(const std::string& path, bool directory = true, int flags = O_PATH) {
  try {
    // The flags count only when directory is false; openDirectory takes none.
    support::UniqueFd fd = directory ? PathWalk::openDirectory(path) : PathWalk::open(path, flags);
    // An empty descriptor returned without an exception gives -1, which equals no error number and
    // so fails every comparison here.
    return fd ? 0 : -1;
  } catch (const std::system_error& error) {
    return error.code().value();
  }
}

class PathWalkTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "path-walk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    // A walk refuses links, so a temporary directory reached through one would end the ordinary
    // cases in ELOOP.
    root = fs::canonical(pattern);
    fs::create_directories(root / "a/b");
    fs::create_directories(root / "hang");
    std::ofstream(root / "file") << "x";
    fs::create_directory_symlink(root / "a", root / "link");
  }
  void TearDown() override {
    // The volume has to go before remove_all descends into "hang", where a lookup could wait on
    // it.
    silent.reset();
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  fs::path root;
  std::optional<fskitdtest::SilentVolume> silent;
};

TEST_F(PathWalkTest, WalksOrdinaryDirectoriesAndRefusesLinksAndPseudoFileSystems) {
  struct Case {
    std::string path;
    int error;
  };
  // Dots are walked step by step: "a/b/../../a" enters a and b, climbs back to the root directory
  // of the test and enters a again. At "/" a ".." stays where it is.
  const Case cases[] = {
      {"/", 0},
      {(root / "a/b").string(), 0},
      {root.string() + "//a/./b/", 0},
      {(root / "a/b/../../a").string(), 0},
      {"/..", 0},
      {(root / "link").string(), ELOOP},
      {(root / "link/b").string(), ELOOP},
      {(root / "file").string(), ENOTDIR},
      {(root / "missing/x").string(), ENOENT},
      {"relative", EINVAL},
      // Ending on the root of a pseudo file system asks it nothing; a name inside it is refused.
      {"/proc", 0},
      {"/proc/self", EXDEV},
      {"/proc/1", EXDEV},
      {"/sys/fs", EXDEV},
  };
  for (const auto& c : cases) EXPECT_EQ(walkError(c.path), c.error) << c.path;
  // The same file ended in ENOTDIR above, where a directory was asked for.
  EXPECT_EQ(walkError((root / "file").string(), false, O_RDONLY), 0);
  EXPECT_EQ(walkError((root / "link").string(), false, O_PATH), ELOOP);
  EXPECT_EQ(walkError("/proc/self/status", false, O_RDONLY), EXDEV);
}

TEST_F(PathWalkTest, DotDotReturnsToTheDirectoryWalkedNotToWhereALinkWouldLead) {
  // A descriptor carries no path to compare, so the inode number tells whether the step up from b
  // arrived at a.
  support::UniqueFd back = PathWalk::openDirectory((root / "a/b/..").string());
  struct stat walked {}, expected {};
  ASSERT_EQ(::fstat(back.get(), &walked), 0);
  ASSERT_EQ(::stat((root / "a").c_str(), &expected), 0);
  EXPECT_EQ(walked.st_ino, expected.st_ino);
}

TEST_F(PathWalkTest, LooksNothingUpInsideAVolumeThatNeverAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a FUSE volume";
  silent.emplace(root / "hang", kNobody, kNobody, std::chrono::seconds(20));
  ASSERT_TRUE(*silent) << "cannot mount a FUSE volume";
  EXPECT_EQ(walkError((root / "hang").string()), 0); // its root: crossing onto it asks nothing
  EXPECT_EQ(walkError((root / "hang/x").string()), EXDEV);
  EXPECT_EQ(walkError((root / "hang/x/y").string()), EXDEV);
  EXPECT_EQ(walkError((root / "hang/x").string(), false, O_RDONLY), EXDEV);
  EXPECT_FALSE(silent->ended()) << "a walk waited on the volume";
}

TEST_F(PathWalkTest, AsACallerAWalkTellsNothingOfWhatTheCallerCannotSee) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: acts as another user";
  fs::create_directories(root / "private/dir");
  std::ofstream(root / "private/file") << "x";
  ASSERT_EQ(::chmod((root / "private").c_str(), 0700), 0);
  // mkdtemp makes the directory with mode 0700. Without this the other user would be stopped at
  // the root, and "a/b" would give EACCES as well.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  FileSystemIdentity nobody{kNobody, kNobody, {}};
  {
    ActingAs caller(nobody);
    // Whatever is inside, the answer is the same.
    for (const char* name : {"private/dir", "private/file", "private/missing", "private/missing/x"})
      EXPECT_EQ(walkError((root / name).string()), EACCES) << name;
    // Shows that the refusals above come from "private" and not from an identity that can reach
    // nothing.
    EXPECT_EQ(walkError((root / "a/b").string()), 0);
  }
  // Root again once it is gone.
  EXPECT_EQ(walkError((root / "private/dir").string()), 0);
  // As root the real difference shows again: this is a file, though the other user got the same
  // EACCES for it as for a missing name.
  EXPECT_EQ(walkError((root / "private/file").string()), ENOTDIR);
}

TEST_F(PathWalkTest, ActingAsChangesOnlyTheCallingThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: acts as another user";
  fs::create_directories(root / "private");
  ASSERT_EQ(::chmod((root / "private").c_str(), 0700), 0);
  // Started before: a thread started later would begin with the identity its creator has then.
  std::promise<void> acting;
  // The thread exists before the identity changes and holds its walk back until told, so it starts
  // out as root.
  std::future<int> other = std::async(std::launch::async, [&, started = acting.get_future()]() mutable {
    started.wait();
    return walkError((root / "private").string());
  });
  {
    ActingAs caller(FileSystemIdentity{kNobody, kNobody, {}});
    // Signalled only once ActingAs is in force; earlier, the other thread could finish its walk
    // before there was anything to notice.
    acting.set_value();
    // Waiting inside the scope keeps the changed identity in place for the whole of the other
    // walk. The two results, 0 there and EACCES here, differ only by thread.
    EXPECT_EQ(other.get(), 0);
    EXPECT_EQ(walkError((root / "private").string()), EACCES);
  }
}

} // namespace
} // namespace privileged
