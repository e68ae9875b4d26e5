#pragma once

#include "privileged/LoopDevice.h"

namespace privileged {

// How long a loop device stays bound to its file, asked on its own descriptor, so the
// kernel ends it when nothing uses it any more: whoever held it, and however they ended.
class LoopLifetime {
public:
  // The device stays usable, and is detached once its last holder closes it. Throws
  // std::system_error.
  static void endWithLastHolder(const LoopDevice& device);
  // The device is detached: once `device` closes when it is the only holder (nothing
  // opens it meanwhile), else once its last holder closes it. Throws std::system_error
  // (ENXIO when it is detached already).
  static void detach(const LoopDevice& device);
};

} // namespace privileged
