#include "ZVDaemon/DeviceUsers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ZVDaemon {

namespace {

bool numeric(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Calls `found` with each of `devices` open in the descriptors listed in `fdDirectory`.
template <class Found>
void searchIn(const std::string& fdDirectory, const std::set<dev_t>& devices, Found found) {
  DIR* fds = ::opendir(fdDirectory.c_str());
  if (!fds) return;
  char target[64];
  while (dirent* entry = ::readdir(fds)) {
    if (!numeric(entry->d_name)) continue;
    // Only what the link names as a device node is looked at: following any other open
    // file would ask its file system, which for a volume may hang, and holds its mount
    // busy meanwhile, so an unmount beside fails.
    ssize_t length = ::readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::strncmp(target, "/dev/", 5) != 0) continue;
    struct stat info {};
    if (::fstatat(dirfd(fds), entry->d_name, &info, 0) == 0 && S_ISBLK(info.st_mode) &&
        devices.contains(info.st_rdev)) {
      if (!found(info.st_rdev)) break;
    }
  }
  ::closedir(fds);
}

bool openIn(const std::string& fdDirectory, dev_t device) {
  bool found = false;
  searchIn(fdDirectory, {device}, [&](dev_t) {
    found = true;
    return false;
  });
  return found;
}

} // namespace

std::vector<pid_t> DeviceUsers::holders(dev_t device) {
  auto found = holders(std::set<dev_t>{device});
  return found.empty() ? std::vector<pid_t>{} : std::move(found.begin()->second);
}

std::map<dev_t, std::vector<pid_t>> DeviceUsers::holders(const std::set<dev_t>& devices) {
  std::map<dev_t, std::vector<pid_t>> found;
  if (devices.empty()) return found;
  DIR* processes = ::opendir("/proc");
  if (!processes) return found;
  const std::string self = std::to_string(::getpid());
  while (dirent* entry = ::readdir(processes)) {
    if (!numeric(entry->d_name) || self == entry->d_name) continue;
    const pid_t pid = std::atoi(entry->d_name);
    searchIn(std::string("/proc/") + entry->d_name + "/fd", devices, [&](dev_t device) {
      std::vector<pid_t>& users = found[device];
      // A process with the device open twice counts once.
      if (users.empty() || users.back() != pid) users.push_back(pid);
      return true;
    });
  }
  ::closedir(processes);
  return found;
}

bool DeviceUsers::holds(pid_t pid, int process, dev_t device) {
  if (pid <= 0 || process < 0 || !openIn("/proc/" + std::to_string(pid) + "/fd", device)) return false;
  // Still the pinned process, not another that took its number.
  pollfd ended{process, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

} // namespace ZVDaemon
