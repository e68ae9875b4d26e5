#pragma once

#include "ZVDaemon/ImageDirectory.h"

#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"

#include "ZVXPC/XPCMessageRouter.h"

#include "ZVFoundation/DiskImage.h"

#include "concurrency/Task.h"

#include <sys/stat.h>

#include <filesystem>

namespace ZVDaemon {

// The privileged daemon's handlers: devices that carry a volume identifier
// ("device/activate", "device/deactivate") and mount points ("mountpoint/create").
// Requests share no state; each runs as its own task.
class Daemon {
public:
  struct Configuration {
    std::filesystem::path imageDirectory = ImageDirectory::kDefaultPath;
    // Mount points are its direct children.
    std::filesystem::path volumesDirectory = "/Volumes";
    std::filesystem::path diskImageTool = ZVFoundation::DiskImage::defaultTool();
  };

  static constexpr std::int64_t kImageSize = 4096;
  // Owner and mounting group may write the device; others may only read the identifier.
  static constexpr mode_t kDeviceMode = 0664;

  explicit Daemon(Configuration configuration);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Registers "device/activate", "device/deactivate" and "mountpoint/create", in this order.
  // The daemon must outlive the router's use of them.
  void registerHandlers(ZVXPC::XPCMessageRouter& router);

  concurrency::Task<ZVXPC::XPCProtocol::ActivateDevice::Reply> activateDevice(
      ZVXPC::XPCProtocol::ActivateDevice::Message message);
  concurrency::Task<void> deactivateDevice(ZVXPC::XPCProtocol::DeactivateDevice::Message message);
  concurrency::Task<void> createMountPoint(ZVXPC::XPCProtocol::CreateMountPoint::Message message);

  // Whether `name` names a loop device: "loop" and a device number.
  static bool isLoopDeviceName(std::string_view name);

private:
  // Detaches a device the daemon made and deletes its image; failures are not reported.
  concurrency::Task<void> release(std::string bsdName, std::filesystem::path image);

  Configuration configuration_;
  ImageDirectory images_;
};

} // namespace ZVDaemon
