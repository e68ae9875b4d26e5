/*
 * Owns a listening XPC connection from construction to cancellation. The factories differ only in
 * the connection they open. With the inactive option the caller has to set an event handler and
 * then call activate(); otherwise the constructor activates at once.
 */
#include "ZVXPC/XPCListener.h"

#include "ZVXPC/XPCLog.h"

#include "log/FatalError.h"

namespace ZVXPC {

XPCListener::XPCListener(xpc::Connection connection, InitializationOptions options,
                         const std::optional<std::string>& peerCodeSigningRequirements)
    : connection_(std::move(connection)) {
  // Done before either path can activate the connection, so the requirement is in place when
  // listening starts. Only nullopt skips it, and a failure goes to fatalError instead of back to
  // the caller.
  if (peerCodeSigningRequirements) {
    try {
      connection_.setPeerCodeSigningRequirement(*peerCodeSigningRequirements);
    } catch (...) {
      xpcLog().error("Failed to set peer code signing requirement");
      fatalError("Failed to set peer code signing requirement");
    }
  }
  if (options.contains(inactive)) return;
  // This handler drops its events; a caller who needs them should pass inactive and install a
  // handler first.
  connection_.setEventHandler([](const xpc::Object&) {});
  connection_.activate();
}

std::shared_ptr<XPCListener> XPCListener::anonymous(InitializationOptions options,
                                                    const std::optional<std::string>& peerCodeSigningRequirements,
                                                    const xpc::Environment& environment) {
  return std::make_shared<XPCListener>(xpc::Connection::anonymousListener(environment), options,
                                       peerCodeSigningRequirements);
}

std::shared_ptr<XPCListener> XPCListener::machService(std::string_view name, InitializationOptions options,
                                                      const std::optional<std::string>& peerCodeSigningRequirements,
                                                      const xpc::Environment& environment) {
  return std::make_shared<XPCListener>(xpc::Connection::machServiceListener(name, environment), options,
                                       peerCodeSigningRequirements);
}

// Also runs after an explicit cancel(), so the connection may be cancelled twice.
XPCListener::~XPCListener() { connection_.cancel(); }

void XPCListener::setEventHandler(std::function<void(const xpc::Object&)> handler) {
  connection_.setEventHandler(std::move(handler));
}

void XPCListener::activate() { connection_.activate(); }

void XPCListener::cancel() { connection_.cancel(); }

} // namespace ZVXPC
