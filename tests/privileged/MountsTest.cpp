/*
 * Finds, lists and unmounts real mounts by MountIdentity, an id paired with a device, instead of
 * by path. The fixture mounts a tmpfs as root and records its identity for the tests. Where a call
 * must not ask a volume anything, a SilentVolume is mounted and its ended() has to be false
 * afterwards.
 */
#include "SilentVolume.h"

#include "privileged/Mounts.h"
#include "privileged/PathWalk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace privileged {
namespace {

namespace fs = std::filesystem;

// Differs from root, which runs these tests, so the owner reported for a FUSE mount cannot be
// mixed up with the caller.
constexpr uid_t kNobody = 65534;

// As root: a scratch directory with a tmpfs mounted on "p/m".
class MountsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts";
    std::string pattern = (fs::temp_directory_path() / "mounts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    // Mount points are compared as strings below, so links in the temporary path must be resolved
    // first.
    root = fs::canonical(pattern);
    fs::create_directories(root / "p/m");
    ASSERT_EQ(::mount("scratch", (root / "p/m").c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // The descriptor closes when SetUp ends. Left open it would keep the mount busy, and an
    // unmount with flags 0 would fail with EBUSY.
    support::UniqueFd top = PathWalk::openDirectory((root / "p/m").string());
    mount = Mounts::identityOf(top.get());
  }
  void TearDown() override {
    // TearDown runs even after SetUp skipped. With an empty root the path root / "p/m" would be
    // "p/m", relative to the working directory.
    if (root.empty()) return;
    silent.reset();
    // A test may have renamed "p" to "q", so both places are tried and failures are ignored. This
    // must precede remove_all, which cannot remove a directory that is a mount point.
    for (const char* at : {"p/m", "q/m", "hang"}) ::umount2((root / at).c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root;
  MountIdentity mount;
  std::optional<fskitdtest::SilentVolume> silent;
};

TEST_F(MountsTest, DescribesAMountByItsUniqueIdWhereverItsParentMoves) {
  auto described = Mounts::describe(mount.id);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->type.name(), "tmpfs");
  EXPECT_EQ(described->mountPoint, (root / "p/m").string());
  EXPECT_EQ(described->identity, mount);
  auto children = Mounts::childrenOf(described->parent);
  EXPECT_TRUE(std::any_of(children.begin(), children.end(), [&](auto& m) { return m.identity == mount; }));
  auto every = Mounts::all();
  EXPECT_TRUE(std::any_of(every.begin(), every.end(), [&](auto& m) { return m.identity == mount; }));

  // The kernel lets a directory above a mount point be renamed, so the mount's path changes while
  // its id stays.
  fs::rename(root / "p", root / "q");
  described = Mounts::describe(mount.id);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->mountPoint, (root / "q/m").string());
  // Unmounted where it is now, and gone after.
  EXPECT_EQ(Mounts::unmount(mount, 0), 0);
  EXPECT_FALSE(Mounts::attached(mount));
  EXPECT_FALSE(Mounts::describe(mount.id));
  EXPECT_EQ(Mounts::unmount(mount, 0), ENOENT);
}

TEST_F(MountsTest, AnUnmountNeverLandsOnAnotherMountOrLooksInsideAVolume) {
  // The same id with another device is not that mount.
  EXPECT_EQ(Mounts::unmount(MountIdentity{mount.id, mount.device + 1}, 0), ENOENT);
  EXPECT_TRUE(Mounts::attached(mount));

  // A mount below a volume that never answers is out of reach, and asking waits for nothing.
  fs::create_directories(root / "hang/inner");
  ASSERT_EQ(::mount("inner", (root / "hang/inner").c_str(), "tmpfs", 0, "size=64k"), 0);
  support::UniqueFd inner = PathWalk::openDirectory((root / "hang/inner").string());
  // Taken before the silent volume covers "hang", because afterwards no path leads to the inner
  // mount.
  MountIdentity below = Mounts::identityOf(inner.get());
  inner.reset();
  silent.emplace(root / "hang", kNobody, kNobody, std::chrono::seconds(20));
  ASSERT_TRUE(*silent);
  EXPECT_EQ(Mounts::unmount(below, MNT_DETACH), EXDEV);
  EXPECT_TRUE(Mounts::attached(below));
  EXPECT_FALSE(silent->ended()) << "the unmount waited on the volume";
  // Uncovers "hang" again, so that the path in the next line reaches the inner mount.
  silent.reset();
  ::umount2((root / "hang/inner").c_str(), MNT_DETACH);
}

TEST_F(MountsTest, AFuseMountTellsItsTypeAndOwnerWithoutBeingAskedEvenWhenItLetsOnlyItsOwnerIn) {
  fs::create_directories(root / "hang");
  // A FUSE mount without access for others turns away even root, so the second round shows that
  // type and owner are learnt without entering it.
  for (bool allowOther : {true, false}) {
    SCOPED_TRACE(allowOther ? "open to all" : "its owner's alone");
    silent.emplace(root / "hang", kNobody, kNobody, std::chrono::seconds(20), allowOther);
    ASSERT_TRUE(*silent);
    support::UniqueFd top = PathWalk::openDirectory((root / "hang").string());
    auto described = Mounts::describe(Mounts::identityOf(top.get()).id);
    ASSERT_TRUE(described);
    EXPECT_TRUE(described->type.isFuse());
    EXPECT_EQ(described->type.name(), "fuse.silent");
    EXPECT_EQ(described->fuseOwner(), kNobody);
    // An open descriptor would make the plain unmount below fail as busy.
    top.reset();
    EXPECT_EQ(Mounts::unmount(described->identity, 0), 0);
    EXPECT_FALSE(silent->ended());
    silent.reset();
  }
}

} // namespace
} // namespace privileged
