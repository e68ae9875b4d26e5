#pragma once

#include <sys/types.h>

#include <optional>

namespace fskit {

// The user a mount was made for, as zvfskitd learned it from the kernel when
// that user connected. A module hears it only from zvfskitd, which starts
// modules as root, so it can be trusted within the module's process.
struct VolumeRequester {
  uid_t user;
  gid_t group;

  // The requester of the mount this process serves; nullopt when the process
  // was not started for a mount.
  static std::optional<VolumeRequester> current();
  // Set by the module's entry before its file system is first asked for.
  static void setCurrent(std::optional<VolumeRequester> requester);
};

} // namespace fskit
