/*
 * Opens absolute paths one name at a time, without following symbolic links. Before a name is
 * looked up in a directory, the type of the mount it lies on is checked through Mounts, because on
 * a FUSE mount the lookup itself is already answered by a user's process. The walk keeps a
 * descriptor for each directory on the way, and the next name is opened relative to the last of
 * them.
 */
#include "privileged/PathWalk.h"

#include "privileged/Mounts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

namespace privileged {

namespace {

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// Splits off the next name of `path`; empty at its end.
std::string_view nextName(std::string_view& path) {
  // Repeated slashes count as one: "//a/b" gives "a" and leaves "/b".
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) {
    path = {};
    return {};
  }
  path.remove_prefix(start);
  std::string_view name = path.substr(0, path.find('/'));
  path.remove_prefix(name.size());
  return name;
}

void checkAbsolute(std::string_view path) {
  if (!path.starts_with('/')) fail(EINVAL, "path is not absolute");
  // PATH_MAX counts the ending null byte, so a path must be shorter than it.
  if (path.size() >= PATH_MAX) fail(ENAMETOOLONG, "path");
}

// Walks every name of `path` as a directory.
support::UniqueFd walk(std::string_view path) {
  // The directories from "/" down to the present one. For "/a/../b" the stack goes from "/" to
  // "/", "a", back to "/", then to "/", "b".
  std::vector<support::UniqueFd> walked;
  walked.push_back(PathWalk::openBelow(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  for (std::string_view name = nextName(path); !name.empty(); name = nextName(path)) {
    if (name == ".") continue;
    if (name == "..") {
      // Steps back to the directory the walk came from instead of asking the kernel for a parent;
      // at "/" it stays.
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    PathWalk::checkLookUpIn(walked.back().get());
    walked.push_back(PathWalk::openBelow(walked.back().get(), name, O_PATH | O_DIRECTORY));
  }
  return std::move(walked.back());
}

} // namespace

support::UniqueFd PathWalk::openBelow(int directory, std::string_view name, int flags) {
  // AT_FDCWD is exempt because the walk opens "/" through it.
  if (name.empty() || (directory != AT_FDCWD && (name.find('/') != std::string_view::npos || name == "." ||
                                                  name == "..")))
    fail(EINVAL, "not one name");
  std::string text(name);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  // Mounts may be crossed here; the directory reached is checked before the next lookup in it.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, directory, text.c_str(), &how, sizeof how));
  if (fd < 0) fail(errno, "openat2");
  return support::UniqueFd(fd);
}

void PathWalk::checkLookUpIn(int directory) {
  MountIdentity identity = Mounts::identityOf(directory);
  std::optional<MountDescription> mount = Mounts::describe(identity.id);
  // Held by the descriptor, so it cannot be gone: listed in no namespace of ours.
  if (!mount) fail(EXDEV, "directory on a mount outside this namespace");
  if (!mount->type.mayLookUpIn()) fail(EXDEV, "directory on a mount that is not looked in");
}

support::UniqueFd PathWalk::openDirectory(std::string_view path) {
  checkAbsolute(path);
  return walk(path);
}

support::UniqueFd PathWalk::open(std::string_view path, int flags) {
  checkAbsolute(path);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // The path is absolute, so a slash is found.
  std::size_t slash = path.rfind('/');
  std::string_view last = path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    // "/" itself, or a directory named by where the walk ends.
    if (!(flags & O_PATH)) fail(EISDIR, "path ends in a directory");
    return walk(path);
  }
  // "/dev/loop0" splits into "/dev/" and "loop0". The walk checks the directories it looks in but
  // not the one it ends in, so that check follows here.
  support::UniqueFd parent = walk(path.substr(0, slash + 1));
  checkLookUpIn(parent.get());
  return openBelow(parent.get(), last, flags);
}

} // namespace privileged
