#pragma once

#include "ZVXPC/XPCListener.h"
#include "ZVXPC/XPCMessageRouter.h"

#include "xpc/Connection.h"
#include "xpc/Environment.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ZVBroker {

// A launch service's Mach-service server, like the library's, except that a request still
// being handled when its peer connection ends is cancelled: a party that waits for its
// counterpart must not be matched once it has gone. Answers "version" from the embedded
// CFBundleVersion. Made inactive; activate() or run() starts it.
class PeerWatchingServer : public std::enable_shared_from_this<PeerWatchingServer> {
public:
  PeerWatchingServer(std::shared_ptr<ZVXPC::XPCListener> listener, std::shared_ptr<ZVXPC::XPCMessageRouter> router)
      : listener_(std::move(listener)), router_(std::move(router)) {}

  static std::shared_ptr<PeerWatchingServer> launchService(
      std::string_view machService, const std::string& peerCodeSigningRequirements,
      std::shared_ptr<ZVXPC::XPCMessageRouter> router,
      const xpc::Environment& environment = xpc::Environment::current());

  // Starts serving; call once.
  void activate();
  void cancel() { listener_->cancel(); }
  // From the process's main thread at the end of start-up: serves for good.
  [[noreturn]] void run();

private:
  // The event handler of one accepted peer connection.
  std::function<void(const xpc::Object&)> serve(xpc::Connection peer);

  std::shared_ptr<ZVXPC::XPCListener> listener_;
  std::shared_ptr<ZVXPC::XPCMessageRouter> router_;
};

} // namespace ZVBroker
