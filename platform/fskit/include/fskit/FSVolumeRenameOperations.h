#pragma once

#include "fskit/FSFileName.h"
#include "fskit/Reply.h"

namespace fskit {

// Renaming the volume itself.
class FSVolumeRenameOperations {
public:
  virtual ~FSVolumeRenameOperations() = default;

  // True while the volume cannot be renamed; FSKit does not ask then.
  virtual bool isVolumeRenameInhibited() const = 0;
  virtual void setVolumeName(FSFileNameRef name, Reply<FSFileNameRef> reply) = 0;
};

} // namespace fskit
