#pragma once

#include <cstdint>

namespace fskit::kernel {

// What a failed mount's error number is about, told beside it to the starter
// of the mount (the module's status word): the same number means different
// things at different steps, and the user's remedy differs with them.
enum class MountFailureCause : std::uint64_t {
  unknown = 0,
  rootAttributes = 1, // the volume could not give its root directory's attributes
};

} // namespace fskit::kernel
