#pragma once

#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DiscoverVolume.h"
#include "Common/XPCProtocol/MountVolume.h"

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace mountprogram {

// What a failed step reads as to the person who mounts: one sentence that names the
// service, the path or device concerned and what to do. The services log their own
// details to the log zvlaunchd keeps for them.
class FailureText {
public:
  static constexpr std::string_view kServiceLog = "/var/log/orvelfs/zvlaunchd.log";

  // A request that got no answer of its kind: the connection failed, the deadline passed,
  // or the reply did not decode.
  static std::string unanswered(std::string_view service, const std::exception_ptr& failure,
                                std::chrono::milliseconds timeout);

  // zvdaemon's refusal of a mount point; `mountPoint` is looked at to say why.
  static std::string mountPointRefused(ZVXPC::XPCProtocol::CreateMountPoint::Error error,
                                       const std::filesystem::path& mountPoint, uid_t user);
  static std::string deviceRefused(ZVXPC::XPCProtocol::ActivateDevice::Error error, std::string_view volume);
  static std::string volumeNotFound(ZVXPC::XPCProtocol::DiscoverVolume::Error error, std::string_view volume,
                                    std::string_view device);
  static std::string channelRefused(ZVXPC::XPCProtocol::MountVolume::Error error, std::string_view volume);

  // zvfskitd's answer to a mount: its own reason, and what to do about the usual ones.
  // With the cause "volume" the volume itself failed: the reason says how, and no
  // remedy about the mount point applies.
  static std::string mountRefused(int status, std::string_view reason, std::string_view resource,
                                  const std::filesystem::path& mountPoint, std::string_view cause = {});
};

} // namespace mountprogram
