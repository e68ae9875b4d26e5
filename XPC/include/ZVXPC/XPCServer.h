#pragma once

#include "ZVXPC/XPCListener.h"
#include "ZVXPC/XPCMessageRouter.h"

#include <memory>
#include <string>
#include <string_view>

namespace ZVXPC {

// A listener whose accepted peer connections are all served by one router. Made inactive;
// activate() or run() starts it, and from then on the listener keeps the server alive
// until it is cancelled.
class XPCServer : public std::enable_shared_from_this<XPCServer> {
public:
  XPCServer(std::shared_ptr<XPCListener> listener, std::shared_ptr<XPCMessageRouter> router)
      : listener_(std::move(listener)), router_(std::move(router)) {}

  // Reachable only through its endpoints.
  static std::shared_ptr<XPCServer> anonymous(const std::string& peerCodeSigningRequirements,
                                              std::shared_ptr<XPCMessageRouter> router,
                                              const xpc::Environment& environment = xpc::Environment::current());
  static std::shared_ptr<XPCServer> machService(std::string_view name, const std::string& peerCodeSigningRequirements,
                                                std::shared_ptr<XPCMessageRouter> router,
                                                const xpc::Environment& environment = xpc::Environment::current());
  // A Mach service of a privileged launch service; also answers "version" from the
  // CFBundleVersion embedded in the running executable.
  static std::shared_ptr<XPCServer> launchService(std::string_view machService,
                                                  const std::string& peerCodeSigningRequirements,
                                                  std::shared_ptr<XPCMessageRouter> router,
                                                  const xpc::Environment& environment = xpc::Environment::current());

  xpc::Object endpoint() const { return listener_->endpoint(); }
  const std::shared_ptr<XPCMessageRouter>& router() const noexcept { return router_; }
  // Starts serving; call once.
  void activate();
  void cancel() { listener_->cancel(); }
  // From the process's main thread at the end of start-up: serves for good.
  [[noreturn]] void run();

private:
  std::shared_ptr<XPCListener> listener_;
  std::shared_ptr<XPCMessageRouter> router_;
};

} // namespace ZVXPC
