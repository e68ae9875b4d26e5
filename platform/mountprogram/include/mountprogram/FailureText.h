#pragma once

#include "mountprogram/MountEnvironment.h"

#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DiscoverVolume.h"
#include "Common/XPCProtocol/MountVolume.h"

#include "xpc/Environment.h"

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace mountprogram {

// What a failed step reads as to the person who mounts: one sentence that names the
// service, the path or device concerned, why, and what to do. The services' log is named
// only to a person who may read it; the sentence never leaves its reason there.
class FailureText {
public:
  // `environment` names the installation, its volumes directory and its log; `services`
  // where the services were looked for.
  FailureText(const MountEnvironment& environment, const xpc::Environment& services);

  // A request that got no answer of its kind: the connection failed, the deadline passed,
  // or the reply did not decode.
  std::string unanswered(std::string_view service, const std::exception_ptr& failure,
                         std::chrono::milliseconds timeout) const;

  // zvdaemon's refusal of a mount point; `mountPoint` is looked at to say why.
  std::string mountPointRefused(ZVXPC::XPCProtocol::CreateMountPoint::Error error,
                                const std::filesystem::path& mountPoint, uid_t user) const;
  std::string deviceRefused(ZVXPC::XPCProtocol::ActivateDevice::Error error, std::string_view volume) const;
  std::string volumeNotFound(ZVXPC::XPCProtocol::DiscoverVolume::Error error, std::string_view volume,
                             std::string_view device) const;
  std::string channelRefused(ZVXPC::XPCProtocol::MountVolume::Error error, std::string_view volume) const;
  std::string deviceNotReturned(std::string_view device) const;

  // zvfskitd's answer to a mount: its own reason, and what to do about the usual ones.
  // With the cause "volume" the volume itself failed: the reason says how, and no
  // remedy about the mount point applies.
  std::string mountRefused(int status, std::string_view reason, std::string_view resource,
                           const std::filesystem::path& mountPoint, std::string_view cause = {}) const;

private:
  // "; see LOG" for a person who may read the log, else nothing.
  std::string logHint() const;
  // Which installation looked for its services where.
  std::string whereServicesWereSought() const;

  std::filesystem::path installation_;
  std::filesystem::path volumesDirectory_;
  std::filesystem::path machServiceDirectory_;
  std::filesystem::path serviceLog_;
  bool rootsAreDefaults_;
  bool logReadable_;
};

} // namespace mountprogram
