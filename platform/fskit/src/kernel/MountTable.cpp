#include "fskit/kernel/MountTable.h"

#include "support/UniqueFd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fskit::kernel {

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t j = 1; j <= 3; ++j) {
        char c = field[i + j];
        if (c < '0' || c > '7') octal = false;
        else value = value * 8 + (c - '0');
      }
      if (octal) {
        text.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

struct MountNumbers {
  std::uint64_t id;
  dev_t device;
  bool operator==(const MountNumbers&) const = default;
};

std::optional<MountNumbers> mountAt(int directory, const char* name) {
  struct statx status {};
  // Without syncing: a volume that hangs is not asked. Nothing is asked for: a FUSE
  // mount that lets only its owner in still tells anyone its number and device.
  int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(directory, name, flags, 0, &status) != 0)
    return std::nullopt;
  if (!(status.stx_mask & STATX_MNT_ID)) {
    errno = ENOTSUP;
    return std::nullopt;
  }
  return MountNumbers{status.stx_mnt_id, makedev(status.stx_dev_major, status.stx_dev_minor)};
}

bool isFuseType(std::string_view type) {
  return type == "fuse" || type.starts_with("fuse.") || type == "fuseblk" || type.starts_with("fuseblk.");
}

support::UniqueFd openWithoutLinks(int directory, const char* name) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return support::UniqueFd(static_cast<int>(::syscall(SYS_openat2, directory, name, &how, sizeof how)));
}

} // namespace

std::optional<bool> MountTable::isFuse(int fd) {
  auto numbers = mountAt(fd, "");
  if (!numbers) return std::nullopt;
  // Read after the descriptor was: it holds its mount, so no other has taken its id.
  for (const auto& entry : entries()) {
    if (entry.id == numbers->id) return isFuseType(entry.type);
  }
  errno = ESTALE; // detached since, or listed in no table of this namespace
  return std::nullopt;
}

support::UniqueFd MountTable::openDirectory(std::string_view path) {
  if (!path.starts_with('/')) {
    errno = EINVAL;
    return {};
  }
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return {};
  }
  support::UniqueFd directory = openWithoutLinks(AT_FDCWD, "/");
  while (directory) {
    std::size_t start = path.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    path.remove_prefix(start);
    std::string name(path.substr(0, path.find('/')));
    path.remove_prefix(name.size());
    auto fuse = isFuse(directory.get());
    if (!fuse) return {};
    // As a walk kept from crossing mounts is answered.
    if (*fuse) {
      errno = EXDEV;
      return {};
    }
    directory = openWithoutLinks(directory.get(), name.c_str());
  }
  return directory;
}

bool MountTable::fitsSource(std::string_view text) {
  constexpr std::size_t longest = 255;
  if (text.empty() || text.size() > longest) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::vector<MountTable::Entry> MountTable::entries() {
  std::vector<Entry> list;
  std::ifstream file("/proc/self/mountinfo");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    Entry entry;
    fields >> entry.type >> entry.source >> entry.superOptions;
    unsigned major = 0, minor = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
    try {
      entry.id = std::stoull(id);
      entry.parent = std::stoull(parent);
    } catch (...) {
      continue;
    }
    entry.device = makedev(major, minor);
    entry.mountPoint = unescape(point);
    entry.type = unescape(entry.type);
    entry.source = unescape(entry.source);
    list.push_back(std::move(entry));
  }
  return list;
}

std::optional<MountTable::Entry> MountTable::find(MountIdentity identity) {
  for (auto& entry : entries()) {
    if (entry.identity() == identity) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<MountIdentity> MountTable::identityOf(int fd) {
  auto numbers = mountAt(fd, "");
  if (!numbers) return std::nullopt;
  for (auto& entry : entries()) {
    if (entry.id == numbers->id && entry.device == numbers->device) return entry.identity();
  }
  errno = ENOENT;
  return std::nullopt;
}

int MountTable::unmount(MountIdentity mount, int flags) {
  auto entry = find(mount);
  if (!entry) return ENOENT;
  std::filesystem::path path(entry->mountPoint);
  if (!path.has_filename() || !path.is_absolute()) return EINVAL; // the root of the namespace
  int result = 0;
  // A thread of its own: the working directory is changed for this one walk.
  std::thread([&] {
    support::UniqueFd parent = openDirectory(path.parent_path().string());
    if (!parent) {
      result = errno;
      return;
    }
    // The last name is looked up in the parent too.
    auto fuse = isFuse(parent.get());
    if (!fuse || *fuse) {
      result = fuse ? EXDEV : errno;
      return;
    }
    if (::unshare(CLONE_FS) != 0 || ::fchdir(parent.get()) != 0) {
      result = errno;
      return;
    }
    auto found = mountAt(AT_FDCWD, path.filename().c_str());
    if (!found) {
      result = errno == ENOENT ? ESTALE : errno;
      return;
    }
    if (*found != MountNumbers{mount.id, mount.device}) {
      result = ESTALE;
      return;
    }
    if (::umount2(path.filename().c_str(), flags | UMOUNT_NOFOLLOW) != 0) result = errno;
  }).join();
  return result;
}

} // namespace fskit::kernel
