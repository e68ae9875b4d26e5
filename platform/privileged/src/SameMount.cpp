/*
 * Opens one directory entry through openat2 so that the kernel refuses links and mount crossings
 * during the lookup itself; the mount test is such an open with O_PATH, judged by the error it
 * raises.
 */
#include "privileged/SameMount.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace privileged {

support::UniqueFd SameMount::open(int directory, std::string_view name, int flags) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    throw std::system_error(EINVAL, std::generic_category(), "not one name");
  const std::string text(name);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, directory, text.c_str(), &how, sizeof how));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "openat2");
  return support::UniqueFd(fd);
}

bool SameMount::covered(int directory, std::string_view name) {
  try {
    open(directory, name, O_PATH);
    return false;
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    // With a single name and no links followed, nothing can climb above the directory, which
    // leaves a mount on the name as the cause of EXDEV.
    if (code == EXDEV) return true;
    if (code == ENOENT || code == ELOOP) return false;
    throw;
  }
}

} // namespace privileged
