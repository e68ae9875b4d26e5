#pragma once

#include <string>

namespace ZVCommon::LaunchServiceParameters {

inline constexpr const char* kTeamIdentifier = "K9WQ2ZR7HD";
inline constexpr const char* kDaemonMachService = "K9WQ2ZR7HD.zvdaemon.xpc";
inline constexpr const char* kBrokerMachService = "K9WQ2ZR7HD.zvbroker.xpc";

// Who may talk to the daemon and the broker: the installer, the host application and both
// builds of the file-system module, signed by the team.
const std::string& peerCodeSigningRequirements();

} // namespace ZVCommon::LaunchServiceParameters
