/*
 * Manages a shared directory of mount points, each a subdirectory made for one user and marked
 * with that user and group in an extended attribute. open yields the descriptor from which entries
 * are listed, made, opened and removed; make and openName yield one for a single mount point.
 * close shuts a mount point by giving it to root with mode 0, reopen hands it back, and remove
 * first checks that the name still leads to the directory the caller holds.
 */
#include "ZVDaemon/VolumesDirectory.h"

#include "privileged/Mounts.h"
#include "privileged/PathWalk.h"
#include "privileged/SameMount.h"
#include "privileged/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

namespace ZVDaemon {

namespace {

// Only root reads or writes a trusted attribute: no user can forge the mark or remove it.
constexpr const char* kMark = "trusted.io.zelvoxa.variant.orvelfs.mountpoint";

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The whole text must be one number that fits: "12x", an empty text and 4294967296 all give
// nothing.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

} // namespace

support::UniqueFd VolumesDirectory::open() const {
  const std::string parent = path_.parent_path().string();
  const std::string name = path_.filename().string();
  support::UniqueFd above = privileged::PathWalk::openDirectory(parent);
  privileged::PathWalk::checkLookUpIn(above.get());
  // Creating first and accepting EEXIST leaves no gap between a check for the directory and its
  // creation.
  if (::mkdirat(above.get(), name.c_str(), 0755) == 0) {
    // Whatever the umask left: everyone finds their mount points there.
    support::UniqueFd made = privileged::PathWalk::openBelow(above.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ::fchmod(made.get(), 0755);
  } else if (errno != EEXIST) {
    fail(errno, path_.string());
  }
  support::UniqueFd volumes = privileged::PathWalk::openBelow(above.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // Asked of the opened directory, not of its path, so the answer concerns the very descriptor
  // that is returned.
  auto mount = privileged::Mounts::describe(privileged::Mounts::identityOf(volumes.get()).id);
  if (!mount || !mount->type.mayHoldMountPoint())
    fail(ENOTSUP, path_.string() + " lies on a file system that holds no mount points");
  return volumes;
}

std::vector<std::string> VolumesDirectory::names(int volumes) {
  std::vector<std::string> found;
  // Opened anew rather than duplicated: a duplicate would share the read position, so a second
  // listing could start at the end. closedir then also leaves the caller's descriptor open.
  int copy = ::openat(volumes, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), ::closedir);
  if (!listing) {
    ::close(copy);
    return found;
  }
  while (dirent* entry = ::readdir(listing.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) found.emplace_back(entry->d_name);
  }
  return found;
}

support::UniqueFd VolumesDirectory::make(int volumes, const std::string& name, uid_t user, gid_t group) {
  if (::mkdirat(volumes, name.c_str(), 0755) != 0) fail(errno, name);
  support::UniqueFd directory;
  try {
    directory = privileged::SameMount::open(volumes, name, O_RDONLY | O_DIRECTORY);
  } catch (...) {
    ::unlinkat(volumes, name.c_str(), AT_REMOVEDIR);
    throw;
  }
  const std::string mark = std::to_string(user) + ":" + std::to_string(group);
  // Marked before it is the user's: unmarked, a later run would leave it to them for good.
  // A file system without trusted attributes keeps no mark; the directory serves all the same.
  ::fsetxattr(directory.get(), kMark, mark.data(), mark.size(), 0);
  // The mode is set explicitly because mkdirat applied the umask to it.
  if (::fchown(directory.get(), user, group) != 0 || ::fchmod(directory.get(), 0755) != 0) {
    // Saved at once, since unlinkat may overwrite errno before it is reported.
    int error = errno;
    ::unlinkat(volumes, name.c_str(), AT_REMOVEDIR); // only while still empty
    fail(error, name);
  }
  return directory;
}

bool VolumesDirectory::covered(int volumes, const std::string& name) {
  return privileged::SameMount::covered(volumes, name);
}

support::UniqueFd VolumesDirectory::openName(int volumes, const std::string& name) {
  return privileged::SameMount::open(volumes, name, O_RDONLY | O_DIRECTORY);
}

// An inode number is unique only within its file system, so the device has to match too. A failed
// fstat counts as different.
bool VolumesDirectory::same(int directory, int other) {
  struct stat first {}, second {};
  return ::fstat(directory, &first) == 0 && ::fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Reads back what make wrote: "1000:100" gives user 1000 and group 100. Two numbers of at most 10
// digits and the colon need 21 bytes, which fit the buffer. A missing or malformed mark gives
// nothing.
std::optional<VolumesDirectory::MadeFor> VolumesDirectory::madeFor(int directory) {
  char text[32];
  ssize_t size = ::fgetxattr(directory, kMark, text, sizeof text);
  if (size <= 0) return std::nullopt;
  std::string_view value(text, static_cast<std::size_t>(size));
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto user = number(value.substr(0, colon));
  auto group = number(value.substr(colon + 1));
  if (!user || !group) return std::nullopt;
  return MadeFor{*user, *group};
}

bool VolumesDirectory::isClosed(int directory) {
  struct stat status {};
  return ::fstat(directory, &status) == 0 && status.st_uid == 0 && (status.st_mode & 07777) == 0;
}

// Root takes ownership before the mode is cleared; in the other order the user, still the owner,
// could set the mode back in between.
void VolumesDirectory::close(int directory) {
  if (::fchown(directory, 0, 0) != 0 || ::fchmod(directory, 0) != 0) fail(errno, "close mount point");
}

// The reverse order of close: the mode is ready before the user becomes the owner.
void VolumesDirectory::reopen(int directory, uid_t user, gid_t group) {
  if (::fchmod(directory, 0755) != 0 || ::fchown(directory, user, group) != 0) fail(errno, "reopen mount point");
}

// Returns false when the name holds something else or the directory cannot be emptied. An empty
// directory goes at the first attempt; only one with contents is closed and emptied within the
// budget.
bool VolumesDirectory::remove(int volumes, const std::string& name, int directory,
                              const privileged::FileSystemIdentity& owner, std::size_t budget) {
  // Only while the name still holds the directory made: nothing else there is ours.
  auto holds = [&] {
    try {
      return same(openName(volumes, name).get(), directory);
    } catch (const std::system_error&) {
      return false;
    }
  };
  if (!holds()) return false;
  if (::unlinkat(volumes, name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  // Closed first: its user adds nothing more while it is emptied.
  if (!isClosed(directory)) close(directory);
  if (!privileged::TreeRemoval::removeContents(directory, owner, budget)) return false;
  // Checked again because emptying takes time, during which the name may have come to hold another
  // directory.
  return holds() && ::unlinkat(volumes, name.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace ZVDaemon
