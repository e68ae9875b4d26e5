// zvbroker: pairs a volume's advertisement with the mount program that discovers it;
// launchd starts it on demand through its Mach service.
#include "ZVBroker/BrokerService.h"
#include "ZVBroker/PeerWatchingServer.h"

#include "Common/LaunchServiceParameters.h"

#include "ZVXPC/XPCMessageRouter.h"

#include "launchd/ServiceOptions.h"

#include "support/ProgramVersion.h"

#include <CLI/CLI.hpp>

#include <memory>

int main(int argc, char** argv) {
  launchd::ServiceOptions service;
  CLI::App app("Rendezvous of orvelfs volumes and their mounters", "zvbroker");
  service.addTo(app);
  app.set_version_flag("-V,--version", std::string("zvbroker ") + support::kProgramVersion);
  CLI11_PARSE(app, argc, argv);

  auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
  // Lives as long as the process: run() never returns.
  ZVBroker::BrokerService broker;
  broker.registerHandlers(*router);
  auto server = ZVBroker::PeerWatchingServer::launchService(
      ZVCommon::LaunchServiceParameters::kBrokerMachService,
      ZVCommon::LaunchServiceParameters::peerCodeSigningRequirements(), router, service.environment());
  server->run();
}
