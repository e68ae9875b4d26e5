#include "privileged/FileSystemType.h"

#include <algorithm>
#include <array>

namespace privileged {

namespace {

// Kept short on purpose: a type missing here is refused, never trusted on a guess.
constexpr std::array<std::string_view, 16> kOrdinary{
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs",
    "bcachefs", "zfs", "nilfs2", "tmpfs", "ramfs", "vfat", "exfat", "overlay"};

bool isOrdinary(std::string_view name) {
  return std::find(kOrdinary.begin(), kOrdinary.end(), name) != kOrdinary.end();
}

} // namespace

bool FileSystemType::isFuse() const noexcept {
  std::string_view name = name_;
  return name == "fuse" || name.starts_with("fuse.") || name == "fuseblk" || name.starts_with("fuseblk.");
}

bool FileSystemType::mayLookUpIn() const noexcept { return isOrdinary(name_) || name_ == "devtmpfs"; }

bool FileSystemType::mayHoldMountPoint() const noexcept { return isOrdinary(name_); }

} // namespace privileged
