#pragma once

#include <string>

namespace ZVCommon::FSModuleParameters {

// Who may send "volume/mount" to a volume's listener: the host application, signed by
// the team.
const std::string& peerCodeSigningRequirements();

} // namespace ZVCommon::FSModuleParameters
