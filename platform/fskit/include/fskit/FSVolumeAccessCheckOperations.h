#pragma once

#include "fskit/FSAccessMask.h"
#include "fskit/FSItem.h"
#include "fskit/Reply.h"

namespace fskit {

// Access checks the volume answers itself instead of FSKit judging from the
// attributes.
class FSVolumeAccessCheckOperations {
public:
  virtual ~FSVolumeAccessCheckOperations() = default;

  virtual bool isAccessCheckInhibited() const { return false; }
  // The reply carries true when the access is granted.
  virtual void checkAccess(FSItemRef item, FSAccessMask access, Reply<bool> reply) = 0;
};

} // namespace fskit
