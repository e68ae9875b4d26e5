#pragma once

// The one place where the launch-service tests decide who their peers are. Services judge
// peers through a root-owned identity registry; the tests register their own executable
// there under the signing identity a case needs, in a private registry root, and hand that
// root to the service (in process, or as --identities on a job's command line).

#include "xpc/Environment.h"
#include "xpc/IdentityRegistry.h"
#include "xpc/ProcessPeerVerifier.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace launchtest {

class TestIdentities {
public:
  explicit TestIdentities(std::filesystem::path root) : registry_(std::move(root), 0) {}

  const std::filesystem::path& root() const noexcept { return registry_.root(); }

  // Registers the running test executable as `identifier` of `team`, replacing what it was.
  void registerSelf(const std::string& identifier, const std::string& team = "K9WQ2ZR7HD") const {
    std::filesystem::remove_all(registry_.root());
    registry_.add(std::filesystem::read_symlink("/proc/self/exe"), team, identifier);
  }

  // A service environment on `machDirectory` that judges peers by this registry.
  xpc::Environment environment(const std::filesystem::path& machDirectory) const {
    xpc::Environment environment;
    environment.machServiceDirectory = machDirectory;
    environment.machServiceOwner = ::geteuid();
    environment.peerVerifier = std::make_shared<const xpc::ProcessPeerVerifier>(registry_);
    return environment;
  }

private:
  xpc::IdentityRegistry registry_;
};

} // namespace launchtest
