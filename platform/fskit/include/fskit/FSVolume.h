#pragma once

#include "fskit/FSFileName.h"
#include "fskit/FSVolumeIdentifier.h"

#include <memory>
#include <mutex>

namespace fskit {

// A volume a file system hands FSKit after loading a resource. FSKit finds the
// operations a volume offers by the operation interfaces its class adopts
// (FSVolumeOperations and the optional ones), with dynamic_cast.
class FSVolume {
public:
  FSVolume(FSVolumeIdentifier volumeID, FSFileNameRef name);
  virtual ~FSVolume() = default;
  FSVolume(const FSVolume&) = delete;
  FSVolume& operator=(const FSVolume&) = delete;

  const FSVolumeIdentifier& volumeID() const noexcept { return volumeID_; }
  // The volume's name; FSKit and a volume rename may read and set it from any thread.
  FSFileNameRef name() const;
  void setName(FSFileNameRef name);

private:
  FSVolumeIdentifier volumeID_;
  mutable std::mutex lock_;
  FSFileNameRef name_;
};

using FSVolumeRef = std::shared_ptr<FSVolume>;

} // namespace fskit
