// zvinstaller: the host application's XPC service that installs the launch services. Only
// its host reaches it: the host starts it with a private socket.
#include "ZVInstaller/Installer.h"

#include "ZVXPC/XPCMessageRouter.h"
#include "ZVXPC/XPCService.h"

#include "launchd/Blesser.h"

#include <memory>

int main() {
  auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
  // Both live as long as the process: run() never returns.
  launchd::Blesser blesser(launchd::Blesser::Options{});
  ZVInstaller::Installer::Configuration configuration;
  configuration.bless = [&blesser](const ZVInstaller::PrivilegedHelper& helper) { helper.bless(blesser); };
  ZVInstaller::Installer installer(std::move(configuration));
  installer.registerHandlers(*router);
  ZVXPC::XPCService::run(router);
}
