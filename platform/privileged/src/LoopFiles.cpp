/*
 * Finds in sysfs the file each loop device is bound to. Both all() and of() begin with a checked
 * descriptor of /sys and open everything else beneath it, and names that are not loop device names
 * do not get into a path. A device whose backing file cannot be read is left out of the list, or
 * answered with an empty result.
 */
#include "privileged/LoopFiles.h"

#include "support/LoopDeviceName.h"
#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace privileged {

namespace {

// Where the kernel lists its virtual block devices, loop devices among them; /sys/block
// holds only links to these.
constexpr const char* kBlockDevices = "devices/virtual/block";

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// Failure shows as an empty descriptor with errno set, so the caller decides whether it is an
// error. Crossing mounts is refused, hence nothing mounted over a sysfs directory is read in its
// place.
support::UniqueFd openBeneath(int directory, const std::string& name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return support::UniqueFd(static_cast<int>(::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how)));
}

support::UniqueFd sysfs() {
  support::UniqueFd root(::open("/sys", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) fail(errno, "/sys");
  struct statfs type {};
  struct statx status {};
  if (::fstatfs(root.get(), &type) != 0 || type.f_type != SYSFS_MAGIC) fail(ENOTSUP, "/sys is not sysfs");
  // An attribute bit has a meaning only where the mask has it too; a kernel that does not report
  // mount roots is refused.
  if (::statx(root.get(), "", AT_EMPTY_PATH, 0, &status) != 0 ||
      !(status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(status.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    fail(ENOTSUP, "/sys is not the root of a sysfs mount");
  return root;
}

std::optional<std::string> backingFile(int root, std::string_view device) {
  support::UniqueFd file =
      openBeneath(root, std::string(kBlockDevices) + "/" + std::string(device) + "/loop/backing_file", O_RDONLY);
  // The normal case for an unbound device, which has no such file.
  if (!file) return std::nullopt;
  char text[4097];
  ssize_t size;
  do {
    size = ::read(file.get(), text, sizeof text - 1);
  } while (size < 0 && errno == EINTR);
  if (size <= 0) return std::nullopt;
  std::string line(text, static_cast<std::size_t>(size));
  // Takes off the one newline the kernel adds. A file name may itself end in a newline, and that
  // one stays.
  if (line.ends_with('\n')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

} // namespace

std::vector<LoopFiles::Bound> LoopFiles::all() {
  support::UniqueFd root = sysfs();
  support::UniqueFd listed = openBeneath(root.get(), kBlockDevices, O_RDONLY | O_DIRECTORY);
  if (!listed) fail(errno, kBlockDevices);
  // The listing owns the descriptor only once fdopendir has succeeded. Releasing it earlier would
  // leak it on failure; not releasing it would close it twice.
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(listed.get()), ::closedir);
  if (!directory) fail(errno, kBlockDevices);
  listed.release();
  std::vector<Bound> bound;
  while (dirent* entry = ::readdir(directory.get())) {
    if (!support::isLoopDeviceName(entry->d_name)) continue;
    if (auto file = backingFile(root.get(), entry->d_name)) bound.push_back({entry->d_name, std::move(*file)});
  }
  return bound;
}

std::optional<std::string> LoopFiles::of(std::string_view device) {
  // The name becomes part of a path below, so it is checked before anything is opened.
  if (!support::isLoopDeviceName(device)) return std::nullopt;
  support::UniqueFd root = sysfs();
  return backingFile(root.get(), device);
}

// Turns "/images/a.img (deleted)" into "/images/a.img". The result is a view into the argument and
// must not outlive its text.
std::string_view LoopFiles::withoutDeletedMark(std::string_view file) {
  constexpr std::string_view deleted = " (deleted)";
  if (file.ends_with(deleted)) file.remove_suffix(deleted.size());
  return file;
}

} // namespace privileged
