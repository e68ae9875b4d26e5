/*
 * Checks how a file system type name is sorted into three answers: whether it is FUSE, whether
 * names may be looked up in it, and whether it may hold a mount point. One table drives the single
 * test, so a further type needs only another row.
 */
#include "privileged/FileSystemType.h"

#include <gtest/gtest.h>

namespace privileged {
namespace {

TEST(FileSystemTypeTest, OnlyOrdinaryFileSystemsAreLookedInOrMountedOn) {
  struct Case {
    const char* name;
    bool fuse;
    bool lookUp;
    bool mountPoint;
  };
  // The near misses matter: "fusectl" begins with "fuse" and is not FUSE, while "fuseblk" and
  // "fuse.orvelfs" are, and "ext4x" must not pass as "ext4".
  const Case cases[] = {
      {"ext4", false, true, true},         {"xfs", false, true, true},
      {"btrfs", false, true, true},        {"tmpfs", false, true, true},
      {"devtmpfs", false, true, false},    {"proc", false, false, false},
      {"sysfs", false, false, false},      {"cgroup", false, false, false},
      {"cgroup2", false, false, false},    {"debugfs", false, false, false},
      {"fusectl", false, false, false},    {"fuse", true, false, false},
      {"fuse.orvelfs", true, false, false}, {"fuseblk", true, false, false},
      {"nfs4", false, false, false},       {"", false, false, false},
      {"ext4x", false, false, false},
  };
  for (const auto& c : cases) {
    FileSystemType type(c.name);
    EXPECT_EQ(type.isFuse(), c.fuse) << c.name;
    EXPECT_EQ(type.mayLookUpIn(), c.lookUp) << c.name;
    EXPECT_EQ(type.mayHoldMountPoint(), c.mountPoint) << c.name;
  }
}

} // namespace
} // namespace privileged
