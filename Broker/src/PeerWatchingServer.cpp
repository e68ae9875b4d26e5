/*
 * Accepts peer connections and runs one routed request on each as a spawned task, closing the
 * connection when the task ends. The connection's event handler and that task share two pieces of
 * state: the task's handle, through which a departing peer cancels the work, and a flag telling
 * that the answer is out. Handlers must be in place before a listener or connection is activated.
 */
#include "ZVBroker/PeerWatchingServer.h"

#include "ZVXPC/BundleInfo.h"
#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/XPCLog.h"
#include "ZVXPC/XPCPeer.h"
#include "ZVXPC/XPCProtocol.h"

#include "concurrency/SerialExecutor.h"
#include "concurrency/Spawn.h"
#include "concurrency/TaskHandle.h"
#include "log/FatalError.h"
#include "xpc/Transaction.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>

namespace ZVBroker {

std::shared_ptr<PeerWatchingServer> PeerWatchingServer::launchService(
    std::string_view machService, const std::string& peerCodeSigningRequirements,
    std::shared_ptr<ZVXPC::XPCMessageRouter> router, const xpc::Environment& environment) {
  auto listener = ZVXPC::XPCListener::machService(machService, ZVXPC::XPCListener::inactive,
                                                  peerCodeSigningRequirements, environment);
  // Adds the version path to the caller's router, beside the routes already registered there.
  router->registerPath(ZVXPC::XPCProtocol::Version::path, []() -> concurrency::Task<std::int64_t> {
    if (auto version = ZVXPC::BundleInfo::bundleVersion()) co_return *version;
    ZVXPC::xpcLog().error("Failed to retrieve bundle version");
    throw ZVXPC::XPCProtocol::Version::Error::bundleVersionLookupFailed;
  });
  return std::make_shared<PeerWatchingServer>(std::move(listener), std::move(router));
}

void PeerWatchingServer::activate() {
  // The captured shared pointer keeps the server alive for as long as the listener holds this
  // handler.
  listener_->setEventHandler([self = shared_from_this()](const xpc::Object& event) {
    if (event.type() != xpc::Type::connection) return;
    auto peer = event.connectionValue();
    if (!peer) return;
    peer->setEventHandler(self->serve(*peer));
    peer->activate();
  });
  listener_->activate();
}

std::function<void(const xpc::Object&)> PeerWatchingServer::serve(xpc::Connection peer) {
  // Events of one connection run one at a time, so only they touch the handle.
  auto request = std::make_shared<std::optional<concurrency::TaskHandle<void>>>();
  // Set once the answer goes out: the connection's end after it is no departure.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [router = router_, peer, request, answered](const xpc::Object& event) {
    switch (event.type()) {
    case xpc::Type::dictionary:
      // One request per connection, as every server of the system serves.
      if (*request) break;
      // Begun before the spawn, so the request is covered by a transaction even before its task
      // first runs.
      xpc::transactionBegin();
      *request = concurrency::spawn([router, peer, event, answered]() -> concurrency::Task<void> {
        std::shared_ptr<const ZVXPC::XPCPeer> sender = ZVXPC::XPCPeer::of(peer);
        // Binding the sender around the routing is what lets a handler read it through
        // XPCPeer::current(). The catch swallows every failure, cancellation included, so the
        // transaction end and the closing below are always reached.
        try {
          auto routing = ZVXPC::XPCPeer::binding().withValue(
              sender, [router, event, answered] { return router->route(event, answered); });
          co_await std::move(routing);
        } catch (...) {
          ZVXPC::xpcLog().error("Failed to route message: {}", ZVXPC::describe(std::current_exception()));
        }
        xpc::transactionEnd();
        // Must precede the cancel: closing the connection raises an error event, which would
        // otherwise look like a peer leaving early.
        answered->store(true);
        auto connection = peer;
        connection.cancel();
      });
      break;
    case xpc::Type::error:
      // The peer went, or its request is done and the connection was closed after it.
      if (*request && !answered->load() && !(*request)->isDone()) {
        ZVXPC::xpcLog().info("Peer left before its request was answered");
        (*request)->cancel();
      }
      break;
    default:
      break;
    }
  };
}

void PeerWatchingServer::run() {
  // On Linux only the main thread's id equals the process id.
  if (::syscall(SYS_gettid) != ::getpid()) fatalError("PeerWatchingServer.run() called off the main thread");
  activate();
  concurrency::dispatchMain();
}

} // namespace ZVBroker
