#pragma once

#include <string>
#include <string_view>

namespace privileged {

// What root may do on a mount of a given type, told from the type alone.
// A name is looked up only where no user can make the answer wait (a FUSE
// server may never answer) or change it (pseudo file systems, where a user's
// process directory or a kernel interface would stand as a mount point).
class FileSystemType {
public:
  // `name` as the kernel lists it: "ext4", "fuse", "fuse.orvelfs", ...
  explicit FileSystemType(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }
  bool isFuse() const noexcept;
  // Ordinary disk and memory file systems, and devtmpfs for device nodes.
  bool mayLookUpIn() const noexcept;
  // Where a user's volume may be mounted: ordinary disk and memory file systems.
  bool mayHoldMountPoint() const noexcept;

private:
  std::string name_;
};

} // namespace privileged
