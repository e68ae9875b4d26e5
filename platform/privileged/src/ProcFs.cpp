/*
 * Reads per-process entries of procfs through one root descriptor. That root is preferably a
 * private, detached instance; otherwise it is the mounted /proc, accepted after its type and mount
 * root are checked. The shared() instance is made once and used from then on. Lookups start at the
 * root with a pid: process() throws when it fails, while read() and readLink() give an empty
 * result.
 */
#include "privileged/ProcFs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace privileged {

namespace {

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// A detached procfs instance of this process's pid namespace.
support::UniqueFd privateInstance() {
  support::UniqueFd context(static_cast<int>(::syscall(SYS_fsopen, "proc", FSOPEN_CLOEXEC)));
  // An empty result, here or further down, makes make() fall back to the mounted /proc.
  if (!context) return {};
  // Process directories only; an older kernel without the option still gives procfs.
  ::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_STRING, "subset", "pid", 0);
  // Creates the instance from the options set so far, so they have to come before it.
  if (::syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return {};
  return support::UniqueFd(static_cast<int>(::syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC,
                                                      MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC)));
}

// Magic links are refused, so an entry such as "fd/3" cannot be opened through to the file behind
// it; readLink() reads the text of such links instead.
support::UniqueFd openBeneath(int directory, const std::string& name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return support::UniqueFd(static_cast<int>(::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how)));
}

} // namespace

ProcFs ProcFs::make() {
  if (support::UniqueFd root = privateInstance()) return ProcFs(std::move(root), true);
  support::UniqueFd root(::open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) fail(errno, "/proc");
  struct statfs type {};
  struct statx status {};
  if (::fstatfs(root.get(), &type) != 0 || type.f_type != PROC_SUPER_MAGIC) fail(ENOTSUP, "/proc is not procfs");
  if (::statx(root.get(), "", AT_EMPTY_PATH, 0, &status) != 0 ||
      !(status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(status.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    fail(ENOTSUP, "/proc is not the root of a procfs mount");
  return ProcFs(std::move(root), false);
}

const ProcFs& ProcFs::shared() {
  // Initialised once even when threads race for it. If make() throws, the next call tries again.
  static const ProcFs instance = make();
  return instance;
}

// The descriptor stays tied to this process: after its end, lookups through it fail and do not
// reach a later process with the same pid.
support::UniqueFd ProcFs::process(pid_t pid) const {
  if (pid <= 0) fail(EINVAL, "pid");
  support::UniqueFd directory = openBeneath(root_.get(), std::to_string(pid), O_PATH | O_DIRECTORY);
  if (!directory) fail(errno, "/proc/<pid>");
  return directory;
}

std::optional<std::string> ProcFs::read(pid_t pid, std::string_view name) const {
  if (pid <= 0) return std::nullopt;
  support::UniqueFd file = openBeneath(root_.get(), std::to_string(pid) + "/" + std::string(name), O_RDONLY);
  if (!file) return std::nullopt;
  constexpr std::size_t kLimit = 64 * 1024;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t count = ::read(file.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    // The end of the file, where the text is complete. An error or too long a text gives an empty
    // result, not a part of it.
    if (count == 0) return text;
    text.append(chunk, static_cast<std::size_t>(count));
    // Exactly 65536 bytes still pass; one more is refused.
    if (text.size() > kLimit) return std::nullopt;
  }
}

std::optional<std::string> ProcFs::readLink(pid_t pid, std::string_view name) const {
  support::UniqueFd directory;
  try {
    directory = process(pid);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::string target(4096, '\0');
  ssize_t size = ::readlinkat(directory.get(), std::string(name).c_str(), target.data(), target.size());
  // The call neither ends the text with a null byte nor reports that it was cut. A full buffer may
  // mean a cut target, so 4095 bytes is the longest accepted.
  if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(size));
  return target;
}

// The text is the kernel's name for the open file and need not be a path; a pipe reads like
// "pipe:[4711]".
std::optional<std::string> ProcFs::descriptorPath(int fd) const {
  return readLink(::getpid(), "fd/" + std::to_string(fd));
}

} // namespace privileged
