#include "SilentVolume.h"

#include "fskit/kernel/MountTable.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fskit::kernel {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// As root: a scratch directory with a volume that never answers on "hang".
class MountTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    std::string pattern = (fs::temp_directory_path() / "mount-table-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root = fs::canonical(pattern);
    fs::create_directories(root / "plain");
    fs::create_directories(root / "hang");
    fs::create_directories(root / "p/m");
    std::ofstream(root / "file") << "x";
    fs::create_directory_symlink(root / "plain", root / "link");
  }

  void TearDown() override {
    if (root.empty()) return;
    silent.reset();
    ::umount2((root / "p/m").c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void silence(const fs::path& at) {
    silent.emplace(at, kNobody, kNobody, std::chrono::seconds(20));
    ASSERT_TRUE(*silent) << "cannot mount a FUSE volume on " << at;
  }

  fs::path root;
  std::optional<fskitdtest::SilentVolume> silent;
};

TEST_F(MountTableTest, AWalkLooksNothingUpInsideAFuseVolumeButMayEndOnOne) {
  silence(root / "hang");
  struct Case {
    fs::path path;
    int error;                     // 0: opened
    std::optional<bool> fuse = {}; // what its mount is, when opened
  };
  const Case cases[] = {
      {"/", 0, false},
      {root / "plain", 0, false},
      {root.string() + "//plain/", 0, false},
      {root / "hang", 0, true},
      {root / "hang/x", EXDEV},
      {root / "hang/x/y", EXDEV},
      {root / "link", ELOOP},
      {root / "link/", ELOOP},
      {root / "file", ENOTDIR},
      {root / "missing/x", ENOENT},
      {"plain", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    auto directory = MountTable::openDirectory(c.path.string());
    if (c.error != 0) {
      EXPECT_FALSE(directory);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      continue;
    }
    ASSERT_TRUE(directory) << std::strerror(errno);
    EXPECT_EQ(MountTable::isFuse(directory.get()), c.fuse);
  }
  EXPECT_FALSE(silent->ended()) << "the walk waited on the volume";
}

// A mount whose path a volume that never answers now covers cannot be reached
// by its path: the unmount is refused instead of waiting, and goes through
// once the path is clear again.
TEST_F(MountTableTest, AnUnmountDoesNotWalkIntoAFuseVolumeOnItsPath) {
  fs::path below = root / "p/m";
  ASSERT_EQ(::mount("tmpfs", below.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  auto opened = MountTable::openDirectory(below.string());
  ASSERT_TRUE(opened);
  auto identity = MountTable::identityOf(opened.get());
  ASSERT_TRUE(identity);
  opened.reset();

  silence(root / "p");
  EXPECT_EQ(MountTable::unmount(*identity, 0), EXDEV);
  EXPECT_TRUE(MountTable::find(*identity));
  EXPECT_FALSE(silent->ended()) << "the unmount waited on the volume";

  silent.reset();
  EXPECT_EQ(MountTable::unmount(*identity, 0), 0);
  EXPECT_FALSE(MountTable::find(*identity));
}

} // namespace
} // namespace fskit::kernel
