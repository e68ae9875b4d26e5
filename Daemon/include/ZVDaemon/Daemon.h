#pragma once

#include "ZVDaemon/ImageDirectory.h"
#include "ZVDaemon/Requester.h"

#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"

#include "ZVXPC/XPCMessageRouter.h"

#include "ZVFoundation/DiskImage.h"

#include "concurrency/Task.h"

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZVDaemon {

// The privileged daemon's handlers: devices that carry a volume identifier
// ("device/activate", "device/deactivate") and mount points ("mountpoint/create").
//
// What it makes belongs to whoever asked: a device's node is given to the requesting user
// alone and handed back to its old owner and mode when the device goes; a device or a mount
// point stays the requesting process's until that process ends. Then a device still open
// somewhere (the module serving its volume) has been handed to its volume and is released
// once nobody holds it any more, and anything else is released at once: a device, its
// image and its node mode; a mount point this daemon created, once nothing is mounted on it
// and it is empty. The daemon reconciles so when a requester ends, when the mount table
// changes, every few seconds while something waits, and on start (devices of its own images
// that nobody holds, images without a device).
class Daemon {
public:
  struct Configuration {
    std::filesystem::path imageDirectory = ImageDirectory::kDefaultPath;
    // Mount points are its direct children.
    std::filesystem::path volumesDirectory = "/Volumes";
    std::filesystem::path diskImageTool = ZVFoundation::DiskImage::defaultTool();
    // Devices one user other than root may hold at once.
    std::size_t maxDevicesPerUser = 8;
  };

  static constexpr std::int64_t kImageSize = 4096;
  // The requesting user's alone (with root's group).
  static constexpr mode_t kDeviceMode = 0600;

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
  struct DeviceRecord {
    std::string name;
    std::string imageName;
    dev_t device = 0;
    uid_t owner = 0;
    // The node as it was before it was given to its user.
    uid_t nodeUser = 0;
    gid_t nodeGroup = 0;
    mode_t nodeMode = 0660;
    Requester requester;
    bool handed = false;
    // Once handed: the processes that had it open then (its volume's module).
    std::vector<Requester> holders;
    // Tells this record from a later one of the same name.
    std::uint64_t generation = 0;
  };
  struct MountPointRecord {
    std::string name;
    std::shared_ptr<const support::UniqueFd> directory; // the one this daemon created
    uid_t user = 0;
    Requester requester;
    bool handed = false;
  };

  // Detaches a device the daemon made and deletes its image; failures are not reported.
  concurrency::Task<void> release(std::string bsdName, std::filesystem::path image);
  // Gives the node back, detaches the device and deletes its image; false when detaching failed.
  bool releaseNow(const DeviceRecord& record);
  void restoreNode(const DeviceRecord& record) const;
  // Whether the device of `record` still carries its image (as the kernel has it).
  bool carriesItsImage(const DeviceRecord& record) const;
  // Forgets a device someone else detached: its node goes back unless the number carries
  // another image by now, and its image goes unless a device carries it.
  void forgetDetached(const DeviceRecord& record);
  void removeImageUnlessCarried(const std::string& imageName) const;
  void reconcileMountPoints();
  void adoptLeftovers();
  void watch();

  Configuration configuration_;
  ImageDirectory images_;

  std::mutex ledgerLock_;
  std::map<std::string, DeviceRecord> devices_;
  std::uint64_t generations_ = 0;
  std::map<std::string, MountPointRecord> mountPoints_;

  support::UniqueFd claim_; // the image directory, this daemon's alone
  support::UniqueFd wake_;  // wakes the reconciling thread
  std::atomic<bool> stopping_{false};
  std::thread reconciler_;
};

} // namespace ZVDaemon
