#include "launchd/ServiceOptions.h"

#include "xpc/ProcessPeerVerifier.h"

#include <memory>

namespace launchd {

void ServiceOptions::addTo(CLI::App& app) {
  app.add_option("--mach-services", machServiceDirectory, "Directory of the Mach-service sockets")
      ->capture_default_str();
  app.add_option("--identities", identityRegistry, "Directory of the identity registry")->capture_default_str();
}

xpc::Environment ServiceOptions::environment() const {
  xpc::Environment environment;
  environment.machServiceDirectory = machServiceDirectory;
  environment.machServiceOwner = 0;
  environment.peerVerifier = std::make_shared<const xpc::ProcessPeerVerifier>(xpc::IdentityRegistry(identityRegistry, 0));
  return environment;
}

} // namespace launchd
