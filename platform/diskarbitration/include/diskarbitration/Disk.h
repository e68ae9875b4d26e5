#pragma once

#include "xpc/Environment.h"

#include <memory>
#include <string>
#include <utility>

namespace diskarbitration {

// Unmount even when files on the volume are in use.
constexpr unsigned kUnmountOptionForce = 0x80000;

// A mounted volume, known by the directory it is mounted on.
class Disk {
public:
  // The disk mounted exactly at path (its real path is compared with the
  // mount points of /proc/self/mountinfo), or null when nothing is mounted
  // there or path cannot be resolved.
  static std::unique_ptr<Disk> fromVolumePath(const std::string& path,
                                              const std::string& mountinfo = "/proc/self/mountinfo");

  const std::string& volumePath() const { return volumePath_; }

  // As root, umount2 of the mount point (MNT_FORCE with
  // kUnmountOptionForce); otherwise the FSKit daemon is asked to unmount it
  // (forced likewise), through `environment`'s Mach services. 0 or the errno
  // of the failure.
  int unmount(unsigned options, const xpc::Environment& environment = xpc::Environment::current()) const;

  explicit Disk(std::string volumePath) : volumePath_(std::move(volumePath)) {}

private:
  std::string volumePath_;
};

// Whether a mountinfo file lists realPath as a mount point.
bool isMountPoint(const std::string& realPath, const std::string& mountinfo);

}  // namespace diskarbitration
