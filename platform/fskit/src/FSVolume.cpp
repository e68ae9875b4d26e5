/*
 * Holds a volume's identifier and its lock-guarded name; a null name becomes an empty one, so
 * name() never returns null.
 */
#include "fskit/FSVolume.h"

namespace fskit {

FSVolume::FSVolume(FSVolumeIdentifier volumeID, FSFileNameRef name)
    : volumeID_(volumeID), name_(name ? std::move(name) : FSFileName::withString("")) {}

FSFileNameRef FSVolume::name() const {
  std::lock_guard guard(lock_);
  return name_;
}

void FSVolume::setName(FSFileNameRef name) {
  if (!name) name = FSFileName::withString("");
  std::lock_guard guard(lock_);
  name_ = std::move(name);
}

} // namespace fskit
