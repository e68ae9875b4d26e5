#pragma once

#include "ZVDaemon/ImageDirectory.h"
#include "ZVDaemon/NodeState.h"
#include "ZVDaemon/Requester.h"

#include "privileged/DeviceHolder.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace privileged {
class LoopDevice;
}

namespace ZVDaemon {

// One device the daemon made. It is its requester's until that process ends; then it has
// been handed to its volume (the module that has it open) if it is still attached.
struct DeviceRecord {
  std::string name;      // "loopN"
  std::string imageName; // "<volume identifier>.dmg" in the image directory
  dev_t device = 0;
  // Its image as the device carries it, and its node: what tells this device from a later
  // one on the same number, and its holders from other processes.
  ImageDirectory::FileIdentity image;
  privileged::NodeIdentity node;
  uid_t owner = 0;
  // What the node goes back to when the device is no longer its owner's.
  NodeState original;
  Requester requester;
  bool handed = false;
  // Tells this record from a later one of the same name.
  std::uint64_t generation = 0;
  // Held while the requester runs: the device stays bound to its image, and its number
  // stays this record's, whatever a holder of the node does meanwhile.
  std::shared_ptr<privileged::LoopDevice> handle;
};

} // namespace ZVDaemon
