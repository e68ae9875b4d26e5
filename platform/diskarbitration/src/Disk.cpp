/*
 * Finds out whether a directory is a mount point and unmounts it. The path is resolved with
 * realpath first, then compared with the fifth field of each mountinfo line, so a symbolic link to
 * a mount point is accepted while a directory below one is not. A Disk keeps the resolved path,
 * and unmounting acts on that path without looking the mount up again.
 */
#include "diskarbitration/Disk.h"

#include "diskarbitration/FSKitClient.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

namespace diskarbitration {

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    // The bounds test leaves a truncated escape as plain text, and a first digit of at most 3
    // keeps the value within one byte. For \040 the sum is 0*64 + 4*8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

bool isMountPoint(const std::string& realPath, const std::string& mountinfo) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point ...
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    // Unescaping has to follow the split: a blank inside a mount point is still \040 here and does
    // not end the field.
    if (fields >> id >> parent >> device >> root >> mountPoint && unescape(mountPoint) == realPath)
      return true;
  }
  return false;
}

std::unique_ptr<Disk> Disk::fromVolumePath(const std::string& path, const std::string& mountinfo,
                                           xpc::Environment services) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return nullptr;
  std::string resolved(real);
  std::free(real);
  if (!isMountPoint(resolved, mountinfo)) return nullptr;
  return std::make_unique<Disk>(std::move(resolved), std::move(services));
}

int Disk::unmount(unsigned options) const {
  const bool force = (options & kUnmountOptionForce) != 0;
  // Only root may unmount; everyone else has the daemon that mounted it check them.
  if (::geteuid() != 0) return FSKitClient(services_).unmount(volumePath_, force);
  return umount2(volumePath_.c_str(), force ? MNT_FORCE : 0) == 0 ? 0 : errno;
}

}  // namespace diskarbitration
