/*
 * Tells whether a process holds a given device node open, by matching its descriptors against the
 * mount table. The holds() method lists the process's descriptors, reads the fdinfo text of each
 * through ProcFs and keeps the mount numbers of those that show the node's inode. Mounts::all()
 * then tells whether one of these mounts belongs to the node's file system. The pidfd is checked
 * before and after, because the reads in between go by a pid, which can be reused.
 */
#include "privileged/DeviceHolder.h"

#include "privileged/Mounts.h"
#include "privileged/ProcFs.h"
#include "privileged/ProcessFacts.h"

#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace privileged {

namespace {

struct OpenFile {
  std::uint64_t flags = 0;
  std::uint32_t mount = 0; // the mount table's (reused) number
  ino_t inode = 0;
};

// One "name:\tvalue" field of an fdinfo text.
std::optional<std::uint64_t> field(std::string_view text, std::string_view name, int base) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the name directly: asking for "ino" must not match a line that starts
    // with "inotify".
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    // With nothing but blanks left the search gives npos; the minimum then removes the whole rest,
    // and the number fails to parse.
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    std::uint64_t value = 0;
    auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), value, base);
    if (error != std::errc() || stop == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<OpenFile> describe(std::string_view text) {
  // The kernel prints the flags in octal: "0100002" reads as 0x8002.
  auto flags = field(text, "flags", 8);
  auto mount = field(text, "mnt_id", 10);
  auto inode = field(text, "ino", 10);
  // All three are needed. Older kernels write no "ino" field, and their descriptors therefore
  // describe nothing.
  if (!flags || !mount || !inode) return std::nullopt;
  return OpenFile{*flags, static_cast<std::uint32_t>(*mount), static_cast<ino_t>(*inode)};
}

std::vector<std::string> descriptorsOf(pid_t pid) {
  support::UniqueFd process = ProcFs::shared().process(pid);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, process.get(), "fd", &how, sizeof how));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "/proc/<pid>/fd");
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "/proc/<pid>/fd");
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing.get())) {
    // Skips "." and "..", which are no descriptors.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    names.emplace_back(entry->d_name);
    if (names.size() >= static_cast<std::size_t>(DeviceHolder::kMaxDescriptors)) break;
  }
  return names;
}

} // namespace

bool DeviceHolder::holds(pid_t pid, int pidfd, const NodeIdentity& node) {
  if (pid <= 0 || pidfd < 0 || !ProcessFacts::alive(pidfd)) return false;
  std::vector<std::uint32_t> mounts;
  try {
    for (const std::string& name : descriptorsOf(pid)) {
      // A descriptor may be closed between the listing and this read; it is then passed over and
      // the others still count.
      auto text = ProcFs::shared().read(pid, "fdinfo/" + name);
      auto file = text ? describe(*text) : std::nullopt;
      // An O_PATH descriptor names the node without having opened the device, so it does not count
      // as holding it.
      if (file && file->inode == node.inode && !(file->flags & O_PATH)) mounts.push_back(file->mount);
    }
  } catch (const std::system_error&) {
    return false;
  }
  if (mounts.empty()) return false;
  // The same inode on a mount of the node's file system: the node itself, however reached.
  bool found = false;
  try {
    // Inode numbers are unique within one file system alone: inode 300 may exist on two of them.
    // The device of the mount decides which one was meant.
    for (const MountDescription& mount : Mounts::all()) {
      for (std::uint32_t number : mounts)
        found = found || (mount.legacyId == number && mount.identity.device == node.fileSystem);
    }
  } catch (const std::system_error&) {
    return false;
  }
  // What was read belongs to the pinned process, not to a later one with its pid.
  return found && ProcessFacts::alive(pidfd);
}

} // namespace privileged
