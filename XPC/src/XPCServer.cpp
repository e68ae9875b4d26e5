/*
 * Joins a listener to a message router: every connection the listener reports gets its event
 * handler from the router and is then activated. The factories create the listener inactive,
 * because its handler needs a shared pointer to the finished server. Nothing is served until
 * activate() or run() is called.
 */
#include "ZVXPC/XPCServer.h"

#include "ZVXPC/BundleInfo.h"
#include "ZVXPC/XPCLog.h"

#include "concurrency/SerialExecutor.h"
#include "log/FatalError.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace ZVXPC {

std::shared_ptr<XPCServer> XPCServer::anonymous(const std::string& peerCodeSigningRequirements,
                                                std::shared_ptr<XPCMessageRouter> router,
                                                const xpc::Environment& environment) {
  return std::make_shared<XPCServer>(XPCListener::anonymous(XPCListener::inactive, peerCodeSigningRequirements, environment),
                                     std::move(router));
}

std::shared_ptr<XPCServer> XPCServer::machService(std::string_view name, const std::string& peerCodeSigningRequirements,
                                                  std::shared_ptr<XPCMessageRouter> router,
                                                  const xpc::Environment& environment) {
  return std::make_shared<XPCServer>(
      XPCListener::machService(name, XPCListener::inactive, peerCodeSigningRequirements, environment), std::move(router));
}

std::shared_ptr<XPCServer> XPCServer::launchService(std::string_view machService,
                                                    const std::string& peerCodeSigningRequirements,
                                                    std::shared_ptr<XPCMessageRouter> router,
                                                    const xpc::Environment& environment) {
  // The router is passed as a copy, not moved, because the registration below still needs it.
  auto server = XPCServer::machService(machService, peerCodeSigningRequirements, router, environment);
  // Registered before the server is returned, so the path exists before the caller can activate.
  // The version is looked up on each request, and a missing one throws.
  router->registerPath(XPCProtocol::Version::path, []() -> concurrency::Task<std::int64_t> {
    if (auto version = BundleInfo::bundleVersion()) co_return *version;
    xpcLog().error("Failed to retrieve bundle version");
    throw XPCProtocol::Version::Error::bundleVersionLookupFailed;
  });
  return server;
}

void XPCServer::activate() {
  // The capture keeps the server alive as long as the listener holds this handler.
  listener_->setEventHandler([self = shared_from_this()](const xpc::Object& event) {
    if (event.type() != xpc::Type::connection) return;
    auto peer = event.connectionValue();
    if (!peer) return;
    // Set before activate(), so that the peer's first message finds a handler.
    peer->setEventHandler(self->router_->initialize(*peer));
    peer->activate();
  });
  listener_->activate();
}

// On Linux the main thread's id equals the process id: in process 500 it is 500, while another
// thread, say 507, ends in fatalError.
void XPCServer::run() {
  // The stand-in of the main-actor check: serving must be the main thread's last act.
  if (::syscall(SYS_gettid) != ::getpid()) fatalError("XPCServer.run() called off the main thread");
  activate();
  concurrency::dispatchMain();
}

} // namespace ZVXPC
