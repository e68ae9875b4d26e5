/*
 * Gives a launch service its shared command-line options and turns the parsed values into the
 * environment its XPC connections use. addTo binds the directory options to this object's own
 * fields, so the object must outlive the parse, and environment() has to be called after it. The
 * log level bypasses the object and goes straight to the process-wide log state.
 */
#include "launchd/ServiceOptions.h"
#include "launchd/SocketActivation.h"

#include "log/Level.h"
#include "log/LogSink.h"
#include "xpc/ProcessPeerVerifier.h"

#include <memory>

namespace launchd {

namespace {

// Before main, in every launch service (each has ServiceOptions), so that nothing the
// service does first runs with what socket activation handed over still inheritable.
[[maybe_unused]] const bool activationTakenOver = (SocketActivation::takeOver(), true);

} // namespace

void ServiceOptions::addTo(CLI::App& app) {
  app.add_option("--mach-services", machServiceDirectory, "Directory of the Mach-service sockets")
      ->capture_default_str();
  app.add_option("--identities", identityRegistry, "Directory of the identity registry")->capture_default_str();
  addLogLevelTo(app);
  oslog::setStandardErrorLimit(oslog::kDefaultStandardErrorLimit);
}

void ServiceOptions::addLogLevelTo(CLI::App& app) {
  // The callback dereferences levelNamed's result, which holds because CLI::IsMember rejects other
  // names first; the list there must stay within what levelNamed knows.
  app.add_option_function<std::string>(
         "--log-level", [](const std::string& name) { oslog::setMinimumLevel(*oslog::levelNamed(name)); },
         "Least level written to the log: debug, info, default or error (debug names users' files)")
      ->check(CLI::IsMember({"debug", "info", "default", "error"}))
      ->default_str("info");
}

xpc::Environment ServiceOptions::environment() const {
  xpc::Environment environment;
  environment.machServiceDirectory = machServiceDirectory;
  environment.machServiceOwner = 0;
  environment.peerVerifier = std::make_shared<const xpc::ProcessPeerVerifier>(xpc::IdentityRegistry(identityRegistry, 0));
  return environment;
}

} // namespace launchd
