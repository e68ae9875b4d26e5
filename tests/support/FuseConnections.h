// Ending the kernel's side of FUSE mounts a test made. A test that fails with files open
// on a mount whose server stops answering (or is the test process itself) would leave
// every later access, and the process's own exit, waiting in the kernel: aborting the
// connection fails them all at once instead.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// Whether the kernel's FUSE control directory is there, mounting it when root can. Without
// it no connection can be aborted, and a test relying on that would wait for good.
inline bool fuseControlMounted() {
  constexpr const char* kControl = "/sys/fs/fuse/connections";
  constexpr long kFuseControlMagic = 0x65735543;
  struct statfs type {};
  if (::statfs(kControl, &type) == 0 && type.f_type == kFuseControlMagic) return true;
  if (::mount("fusectl", kControl, "fusectl", 0, nullptr) == 0) return true;
  std::fprintf(stderr, "%s is not mounted and cannot be: FUSE connections cannot be aborted\n", kControl);
  return false;
}

// Aborts the connection of every FUSE mount at or below `root`. Read from the mount table
// alone: a stat of a hung mount would hang too. False when the control directory is missing.
inline bool abortFuseConnections(const std::filesystem::path& root) {
  if (!fuseControlMounted()) return false;
  const std::string prefix = root.string();
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, source, mountPoint;
    fields >> id >> parent >> device >> source >> mountPoint;
    auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type;
    rest >> type;
    if (type != "fuse" && !type.starts_with("fuse.")) continue;
    // Octal escapes only matter to names below the root; the prefix has none in tests.
    if (mountPoint != prefix && !mountPoint.starts_with(prefix + "/")) continue;
    auto colon = device.find(':');
    if (colon == std::string::npos) continue;
    // The connection is named by the kernel's own encoding of the device number.
    unsigned long major = std::strtoul(device.c_str(), nullptr, 10);
    unsigned long minor = std::strtoul(device.c_str() + colon + 1, nullptr, 10);
    const std::string abort = "/sys/fs/fuse/connections/" + std::to_string((major << 20) | minor) + "/abort";
    int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    [[maybe_unused]] auto written = ::write(fd, "1", 1);
    ::close(fd);
  }
  return true;
}

} // namespace testsupport
