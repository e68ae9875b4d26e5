/*
 * Serves the install request by asking each configured helper for its installed version, unless
 * forced, and blessing those that differ. Helpers are handled strictly in turn, and a failed
 * blessing does not stop the rest; the failures are thrown together at the end.
 */
#include "ZVInstaller/Installer.h"

#include "Common/Logger.h"
#include "Common/XPCProtocol/Install.h"

#include "ZVXPC/ErrorDescription.h"

#include <exception>
#include <optional>
#include <string>

namespace ZVInstaller {

namespace Protocol = ZVXPC::XPCProtocol;

void Installer::registerHandlers(ZVXPC::XPCMessageRouter& router) {
  router.registerPath(Protocol::Install::path, [this](bool force) { return install(force); });
}

concurrency::Task<void> Installer::install(bool force) {
  const auto& log = ZVCommon::Logger::installer();
  log.info("Install components (force={})", force ? "true" : "false");
  std::vector<std::string> failed;
  for (const auto& helper : configuration_.helpers) {
    if (!force) {
      auto asking = helper.installedVersion(configuration_.serviceEnvironment, configuration_.versionTimeout);
      std::optional<std::int64_t> installed = co_await std::move(asking);
      // An unknown version is an empty optional, which equals no number, so the helper is blessed.
      // Any difference counts: an installed 5 is replaced by a shipped 4.
      if (installed == helper.version()) {
        log.info("Privileged helper {} is up to date", helper.identifier());
        continue;
      }
    }
    std::exception_ptr failure;
    try {
      configuration_.bless(helper);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log.error("Failed to install privileged helper {}: {}", helper.identifier(), ZVXPC::describe(failure));
      failed.push_back(helper.identifier());
    } else {
      log.notice("Sucessfully installed privileged helper {}", helper.identifier());
    }
  }
  if (!failed.empty()) throw Protocol::Install::Error{std::move(failed)};
}

} // namespace ZVInstaller
