#pragma once

#include "ZVDaemon/DeviceLedger.h"
#include "ZVDaemon/ImageDirectory.h"
#include "ZVDaemon/MountPointLedger.h"
#include "ZVDaemon/VolumesDirectory.h"

#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"

#include "ZVXPC/XPCMessageRouter.h"
#include "ZVXPC/XPCPeer.h"

#include "ZVFoundation/DiskImage.h"

#include "concurrency/Task.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace ZVDaemon {

// The privileged daemon's handlers: devices that carry a volume identifier
// ("device/activate", "device/deactivate") and mount points ("mountpoint/create").
//
// What it makes belongs to whoever asked: a device's node is given to the requesting user
// alone, and a device or a mount point stays the requesting process's until that process
// ends. The daemon holds each device open meanwhile, so the device stays bound to its image
// whatever a holder of the node does. When the requester ends, the node goes back to root
// and the device is detached once its last holder closes it: at once when nobody uses it,
// else with its volume (the module that has it open); its image goes with its record. A mount point
// the daemon made is closed under its volume while one is mounted on it, and removed once
// none is, with whatever was put into it.
//
// The daemon reconciles so when a requester ends, when the mount table changes, every few
// seconds while something is left to do, and on start: devices of its own images and
// images without a device, and the mount points it marked as its own, that an earlier run
// left. It looks at no other process's descriptors but those of a peer asking to release a
// device, and into no volume.
class Daemon {
public:
  struct Configuration {
    std::filesystem::path imageDirectory = ImageDirectory::kDefaultPath;
    // Mount points are its direct children.
    std::filesystem::path volumesDirectory = "/Volumes";
    std::filesystem::path diskImageTool = ZVFoundation::DiskImage::defaultTool();
    // Devices one user other than root may hold at once.
    std::size_t maxDevicesPerUser = 8;
    // Names one user other than root may have in the volumes directory at once.
    std::size_t maxMountPointsPerUser = 8;
  };

  static constexpr std::int64_t kImageSize = 4096;
  // Entries of what a user put into a mount point removed in one pass, for each.
  static constexpr std::size_t kRemovalBudget = 4096;
  // How often a pass runs while something is left to do that no event announces.
  static constexpr std::chrono::seconds kPassInterval{10};

  explicit Daemon(Configuration configuration);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Registers "device/activate", "device/deactivate" and "mountpoint/create", in this order.
  // The daemon must outlive the router's use of them.
  void registerHandlers(ZVXPC::XPCMessageRouter& router);

  // The handlers act for the peer of the request they serve (ZVXPC::XPCPeer::current()).
  concurrency::Task<ZVXPC::XPCProtocol::ActivateDevice::Reply> activateDevice(
      ZVXPC::XPCProtocol::ActivateDevice::Message message);
  concurrency::Task<void> deactivateDevice(ZVXPC::XPCProtocol::DeactivateDevice::Message message);
  concurrency::Task<void> createMountPoint(ZVXPC::XPCProtocol::CreateMountPoint::Message message);

  // One reconciling pass (see above); `starting` also takes in what an earlier run left.
  void reconcile(bool starting = false);
  // Claims the image directory (see ImageDirectory::claim), reconciles on start and then in
  // a thread of its own until the daemon goes. Throws std::system_error.
  void startReconciling();

  // Whether `name` names a loop device: "loop" and a device number.
  static bool isLoopDeviceName(std::string_view name);

private:
  // Takes a place for a device of `peer` before anything is made; throws the refusal.
  DeviceLedger::Ticket reserve(const ZVXPC::XPCPeer& peer, const std::string& imageName);
  concurrency::Task<ZVXPC::XPCProtocol::ActivateDevice::Reply> activate(
      DeviceLedger::Ticket ticket, ZVXPC::UUID identifier, std::shared_ptr<const ZVXPC::XPCPeer> peer);

  // Whether the device of `record` is still the one it recorded.
  bool stillAttached(const DeviceRecord& record) const;
  // The device of an ended requester goes to its volume: its node back to root, and
  // detached once its last holder closes it.
  void handOver(const DeviceRecord& record) const;
  // Detaches the device of `record` (at once, or with its last holder) and removes its
  // image; the node goes back first. False when the device could not be told to go.
  bool release(const DeviceRecord& record) const;
  // Whether it was removed; a failure other than its absence is logged.
  bool removeImage(const std::string& imageName) const;
  // Gives the node of `record`'s device the owner and mode it had before; a failure is logged.
  void restoreNode(const DeviceRecord& record, const privileged::LoopDevice& device) const;
  // Gives a node an earlier run gave away back, unless it is no longer as it was given.
  void giveBack(const ImageDirectory::GivenNode& given) const;

  void reconcileDevices();
  void reconcileMountPoints();
  void adoptLeftoverDevices();
  void adoptLeftoverMountPoints(int volumes);
  void watch();
  void wake() const;

  Configuration configuration_;
  ImageDirectory images_;
  VolumesDirectory volumes_;
  const NodeState standardNode_ = NodeState::standard();

  std::mutex deviceLock_;
  DeviceLedger devices_;

  // Held across a request's whole work in the volumes directory, and a pass's.
  std::mutex mountPointLock_;
  MountPointLedger mountPoints_;
  // Names a mount covered when a pass looked for what an earlier run left.
  std::set<std::string> coveredNames_;
  bool workLeft_ = false;

  support::UniqueFd claim_; // the image directory, this daemon's alone
  support::UniqueFd wake_;  // wakes the reconciling thread
  std::atomic<bool> stopping_{false};
  std::thread reconciler_;
};

} // namespace ZVDaemon
