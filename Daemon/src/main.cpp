// zvdaemon: the privileged launch daemon. Makes mount points and the disk-image devices that
// carry a volume identifier; launchd starts it on demand through its Mach service.
#include "ZVDaemon/Daemon.h"
#include "ZVDaemon/DescriptorBudget.h"

#include "Common/LaunchServiceParameters.h"

#include "ZVXPC/XPCMessageRouter.h"
#include "ZVXPC/XPCServer.h"

#include "launchd/ServiceOptions.h"

#include "support/ProgramVersion.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  launchd::ServiceOptions service;
  ZVDaemon::Daemon::Configuration configuration;
  CLI::App app("Privileged daemon of orvelfs: devices and mount points", "zvdaemon");
  service.addTo(app);
  app.set_version_flag("-V,--version", std::string("zvdaemon ") + support::kProgramVersion);
  app.add_option("--images", configuration.imageDirectory, "The daemon's own directory of disk images")
      ->capture_default_str();
  app.add_option("--volumes", configuration.volumesDirectory, "Directory whose children are mount points")
      ->capture_default_str();
  app.add_option("--disk-image-tool", configuration.diskImageTool, "The disk-image tool")->capture_default_str();
  app.add_option("--max-devices-per-user", configuration.maxDevicesPerUser,
                 "Devices one user other than root may hold at once")
      ->capture_default_str();
  app.add_option("--max-mount-points-per-user", configuration.maxMountPointsPerUser,
                 "Names one user other than root may have in the volumes directory at once")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  // Each volume holds descriptors here: all the system allows are taken, and the volumes
  // they carry are bounded by them.
  ZVDaemon::DescriptorBudget::raiseLimit();

  auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
  // Lives as long as the process: run() never returns.
  std::optional<ZVDaemon::Daemon> daemon;
  try {
    daemon.emplace(configuration);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zvdaemon: %s\n", error.what());
    return 64;
  }
  daemon->registerHandlers(*router);
  try {
    daemon->startReconciling();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zvdaemon: %s\n", error.what());
    return 71;
  }
  auto server = ZVXPC::XPCServer::launchService(ZVCommon::LaunchServiceParameters::kDaemonMachService,
                                                ZVCommon::LaunchServiceParameters::peerCodeSigningRequirements(),
                                                router, service.environment());
  server->run();
}
