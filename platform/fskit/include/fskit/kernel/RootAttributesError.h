#pragma once

#include "fskit/Error.h"

namespace fskit::kernel {

// The volume's error when asked for its root directory's attributes while it
// is mounted: the volume is unusable, whatever the mount point is.
class RootAttributesError : public Error {
public:
  explicit RootAttributesError(const Error& error) : Error(error) {}
};

} // namespace fskit::kernel
