/*
 * Serves one request per connection. The event handler made by initialize() spawns a task for the
 * first dictionary it receives; the task runs route(), which decodes the path, looks up the
 * handler, awaits it and sends its result back. The connection is cancelled once route() has
 * ended. Where route() gives up early it only logs, so the peer gets no reply, just the
 * cancellation.
 */
#include "ZVXPC/XPCMessageRouter.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/XPCLog.h"
#include "ZVXPC/XPCPeer.h"

#include "concurrency/Spawn.h"
#include "xpc/Transaction.h"

namespace ZVXPC {

std::optional<XPCMessageRouter::RawHandler> XPCMessageRouter::handler(const std::string& identifier) {
  // The handler is copied out under the lock and called after its release, so a handler that
  // suspends for long does not block the table.
  return handlers_.withLock([&](auto& table) -> std::optional<RawHandler> {
    auto found = table.find(identifier);
    if (found == table.end()) return std::nullopt;
    return found->second;
  });
}

std::function<void(const xpc::Object&)> XPCMessageRouter::initialize(xpc::Connection connection) {
  // Events of one connection run one at a time, so only they touch this.
  auto served = std::make_shared<bool>(false);
  // The router has to be owned by a shared_ptr already, and this capture keeps it alive as long as
  // the handler. The flag sits behind a pointer so that copies of the handler share it.
  return [router = shared_from_this(), connection, served](const xpc::Object& event) {
    switch (event.type()) {
    case xpc::Type::dictionary:
      // One request per connection: what a peer sends after it would only cost a task each.
      if (*served) break;
      *served = true;
      // Begun before the spawn, so there is no gap between the event and the start of its task.
      // The catch below lets the matching end run even when routing throws.
      xpc::transactionBegin();
      concurrency::spawn([router, connection, event]() -> concurrency::Task<void> {
        std::shared_ptr<const XPCPeer> sender = XPCPeer::of(connection);
        try {
          // Binds the sender for the whole of route(), so the registered handler runs with its
          // peer set.
          auto routing = XPCPeer::binding().withValue(sender,
                                                      [router, event] { return router->route(event); });
          co_await std::move(routing);
        } catch (...) {
          xpcLog().error("Failed to route message: {}", describe(std::current_exception()));
        }
        xpc::transactionEnd();
        // Captures are const in this lambda; the copy gives a handle that can be cancelled.
        auto peer = connection;
        peer.cancel();
      });
      break;
    case xpc::Type::error:
      if (event == xpc::Object::connectionInterrupted()) xpcLog().info("Connection interrupted");
      else if (event == xpc::Object::connectionInvalid()) xpcLog().info("Connection invalid");
      else if (event == xpc::Object::terminationImminent()) xpcLog().info("Connection termination imminent");
      else if (event == xpc::Object::peerCodeSigningRequirement())
        xpcLog().info("Peer code signing requirement not satisfied");
      else xpcLog().info("Unknown XPC error condition");
      break;
    default:
      break;
    }
  };
}

concurrency::Task<void> XPCMessageRouter::route(xpc::Object request, std::shared_ptr<std::atomic<bool>> answered) {
  const auto& log = xpcLog();
  // A precondition, not input checking: initialize() passes on dictionaries only.
  if (request.type() != xpc::Type::dictionary) {
    log.error("Expected message to be a dictionary");
    fatalError("Expected message to be a dictionary");
  }
  auto path = request.get("path");
  // Unlike the path, a missing message is no error here; the handler receives whatever get()
  // returned.
  auto message = request.get("message");
  if (!path) {
    log.error("No path specified in message");
    co_return;
  }

  std::string identifier;
  try {
    identifier = decoder_.decode<std::string>(*path);
  } catch (...) {
    log.error("Failed to decode path: {}", describe(std::current_exception()));
    co_return;
  }

  auto raw = handler(identifier);
  if (!raw) {
    log.error("No handler registered for path: {}", identifier);
    co_return;
  }

  std::optional<ReplyParts> parts;
  std::exception_ptr failure;
  try {
    auto handling = (*raw)(std::move(message));
    parts = co_await std::move(handling);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log.error("Failed to handle message for path {}: {}", identifier, describe(failure));
    co_return;
  }
  // The handler finished but has nothing to send, which counts as answered.
  if (!parts) {
    if (answered) answered->store(true);
    co_return;
  }

  auto reply = xpc::Object::createReply(request);
  auto connection = reply ? reply->remoteConnection() : std::nullopt;
  if (!reply || !connection) {
    log.error("Failed to create reply");
    co_return;
  }
  if (reply->type() != xpc::Type::dictionary) {
    log.error("Expected reply to be a dictionary");
    fatalError("Expected reply to be a dictionary");
  }
  // The two fields are independent, so a reply may carry either, both or neither.
  if (parts->message) reply->set("message", *parts->message);
  if (parts->error) reply->set("error", *parts->error);
  if (answered) answered->store(true);
  try {
    connection->sendMessage(*reply);
  } catch (...) {
    // A reply the transport refuses (too large, for one) must not pass for an answer.
    log.error("Failed to send reply for path {}: {}", identifier, describe(std::current_exception()));
  }
}

} // namespace ZVXPC
