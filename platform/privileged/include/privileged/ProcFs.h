#pragma once

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace privileged {

// The service's way into /proc. Preferably a procfs instance of its own
// (fsopen, detached, process directories only): nothing anyone mounts on
// /proc reaches it. Where that cannot be made (not root), /proc itself, checked
// to be procfs and the root of its mount, with every name opened without
// crossing into another mount, so a mount on /proc/<pid> fails fast instead of
// being read.
class ProcFs {
public:
  // Made on first use and kept; throws std::system_error when neither way works.
  static const ProcFs& shared();
  static ProcFs make();

  bool isPrivate() const noexcept { return private_; }
  int root() const noexcept { return root_.get(); }

  // `pid`'s directory; throws std::system_error (ENOENT once it is gone,
  // EXDEV when a mount covers it).
  support::UniqueFd process(pid_t pid) const;
  // `name` below `pid`'s directory ("status", "fdinfo/3"), read whole
  // (at most 64 KiB); nothing when it cannot be.
  std::optional<std::string> read(pid_t pid, std::string_view name) const;
  // Where the link `name` of `pid` ("exe") points, read without following it.
  std::optional<std::string> readLink(pid_t pid, std::string_view name) const;

  // Where this process's descriptor `fd` is now, as the kernel names it.
  std::optional<std::string> descriptorPath(int fd) const;

private:
  ProcFs(support::UniqueFd root, bool isPrivate) : root_(std::move(root)), private_(isPrivate) {}

  support::UniqueFd root_;
  bool private_;
};

} // namespace privileged
