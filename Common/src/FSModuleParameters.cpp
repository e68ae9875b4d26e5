/*
 * Builds the code signing requirement on the first call and returns the same string afterwards.
 * Its clauses are joined by "and", so another program of the same team does not meet it.
 */
#include "Common/FSModuleParameters.h"

namespace ZVCommon::FSModuleParameters {

namespace {
constexpr const char* kTeamIdentifier = "K9WQ2ZR7HD";
constexpr const char* kHostApplicationIdentifier = "io.zelvoxa.variant.orvelfs.app";
} // namespace

const std::string& peerCodeSigningRequirements() {
  static const std::string requirement = std::string("anchor apple generic and certificate leaf[subject.OU] = \"") +
                                         kTeamIdentifier + "\" and identifier \"" + kHostApplicationIdentifier + "\"";
  return requirement;
}

} // namespace ZVCommon::FSModuleParameters
