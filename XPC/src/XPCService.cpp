/*
 * Runs a router under xpcMain. The callback captures nothing, so run() first puts the router in a
 * static guarded by a mutex, and each new connection fetches it there, gets its handler and is
 * resumed.
 */
#include "ZVXPC/XPCService.h"

#include "xpc/Main.h"

#include <mutex>

namespace ZVXPC {

namespace {
std::mutex routerMutex;
std::shared_ptr<XPCMessageRouter>& storedRouter() {
  static std::shared_ptr<XPCMessageRouter> router;
  return router;
}
std::shared_ptr<XPCMessageRouter> currentRouter() {
  std::lock_guard lock(routerMutex);
  return storedRouter();
}
} // namespace

void XPCService::run(std::shared_ptr<XPCMessageRouter> router) {
  {
    std::lock_guard lock(routerMutex);
    storedRouter() = std::move(router);
  }
  xpc::xpcMain([](xpc::Connection connection) {
    auto router = currentRouter();
    if (!router) return;
    connection.setEventHandler(router->initialize(connection));
    connection.resume();
  });
}

} // namespace ZVXPC
