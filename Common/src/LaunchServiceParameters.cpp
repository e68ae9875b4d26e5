#include "Common/LaunchServiceParameters.h"

namespace ZVCommon::LaunchServiceParameters {

namespace {
constexpr const char* kInstallerIdentifier = "zvinstaller";
constexpr const char* kHostApplicationIdentifier = "io.zelvoxa.variant.orvelfs.app";
// The second build's identifier is always this one with "-local": the two stay in step.
constexpr const char* kModuleIdentifier = "zvfsmodule";
} // namespace

const std::string& peerCodeSigningRequirements() {
  static const std::string requirement = [] {
    const std::string separator = "\" or identifier \"";
    return std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + kTeamIdentifier +
           "\" and (identifier \"" + kInstallerIdentifier + separator + kHostApplicationIdentifier + separator +
           kModuleIdentifier + separator + kModuleIdentifier + "-local\")";
  }();
  return requirement;
}

} // namespace ZVCommon::LaunchServiceParameters
