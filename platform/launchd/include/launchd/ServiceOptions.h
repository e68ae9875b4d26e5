#pragma once

#include "xpc/Environment.h"
#include "xpc/IdentityRegistry.h"

#include <CLI/CLI.hpp>

#include <filesystem>

namespace launchd {

// Where a launch service finds its Mach-service directory and the identity registry that
// judges its peers. The defaults are the real locations; tests pass private roots on the
// command line of the job (never through the environment, which a root service must not
// trust).
struct ServiceOptions {
  std::filesystem::path machServiceDirectory = "/run/orvelfs/mach";
  std::filesystem::path identityRegistry = xpc::IdentityRegistry::kDefaultRoot;

  // Adds --mach-services, --identities and --log-level, and bounds the service's log (its
  // standard error, when that is a file) in size.
  void addTo(CLI::App& app);
  // Adds --log-level alone: the least level written to the log.
  static void addLogLevelTo(CLI::App& app);
  // Peers are identified through the registry, which only root may have written.
  xpc::Environment environment() const;
};

} // namespace launchd
