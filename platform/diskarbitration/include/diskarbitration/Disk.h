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
  // there or path cannot be resolved. `services` are those that mounted it,
  // which unmount it again for a process that is not root.
  static std::unique_ptr<Disk> fromVolumePath(const std::string& path,
                                              const std::string& mountinfo = "/proc/self/mountinfo",
                                              xpc::Environment services = xpc::Environment::current());

  const std::string& volumePath() const { return volumePath_; }

  // As root, umount2 of the mount point (MNT_FORCE with
  // kUnmountOptionForce); otherwise the FSKit daemon of the services that
  // mounted it is asked to unmount it (forced likewise). 0 or the errno of
  // the failure.
  int unmount(unsigned options) const;

  explicit Disk(std::string volumePath, xpc::Environment services = xpc::Environment::current())
      : volumePath_(std::move(volumePath)), services_(std::move(services)) {}

private:
  std::string volumePath_;
  xpc::Environment services_;
};

// Whether a mountinfo file lists realPath as a mount point.
bool isMountPoint(const std::string& realPath, const std::string& mountinfo);

}  // namespace diskarbitration
