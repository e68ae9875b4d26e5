// zvinstaller: the host application's XPC service that installs the launch services. Only
// its host reaches it: the host starts it with a private socket.
#include "ZVInstaller/Installer.h"

#include "ZVXPC/XPCMessageRouter.h"
#include "ZVXPC/XPCService.h"

#include "launchd/Blesser.h"

#include "support/ProgramVersion.h"

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("usage: zvinstaller\n"
                "The host application's XPC service that installs the launch services; its host starts\n"
                "it with a private socket, it is not run by hand.\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("zvinstaller %s\n", support::kProgramVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
  // Both live as long as the process: run() never returns.
  launchd::Blesser blesser(launchd::Blesser::Options{});
  ZVInstaller::Installer::Configuration configuration;
  configuration.bless = [&blesser](const ZVInstaller::PrivilegedHelper& helper) { helper.bless(blesser); };
  ZVInstaller::Installer installer(std::move(configuration));
  installer.registerHandlers(*router);
  ZVXPC::XPCService::run(router);
}
