#include "ZVXPC/XPCSession.h"

#include "concurrency/Continuation.h"

namespace ZVXPC {

XPCSession::XPCSession(xpc::Connection connection, InitializationOptions options) : connection_(std::move(connection)) {
  if (options.contains(inactive)) return;
  connection_.setEventHandler([](const xpc::Object&) {});
  connection_.activate();
}

std::shared_ptr<XPCSession> XPCSession::xpcService(std::string_view name, InitializationOptions options,
                                                   const xpc::Environment& environment) {
  return std::make_shared<XPCSession>(xpc::Connection::xpcService(name, environment), options);
}

std::shared_ptr<XPCSession> XPCSession::machService(std::string_view name, InitializationOptions options,
                                                    const xpc::Environment& environment) {
  return std::make_shared<XPCSession>(xpc::Connection::machService(name, environment), options);
}

std::shared_ptr<XPCSession> XPCSession::endpoint(const xpc::Object& endpoint, InitializationOptions options,
                                                 const xpc::Environment& environment) {
  return std::make_shared<XPCSession>(xpc::Connection::fromEndpoint(endpoint, environment), options);
}

XPCSession::~XPCSession() { connection_.cancel(); }

void XPCSession::setEventHandler(std::function<void(const xpc::Object&)> handler) {
  connection_.setEventHandler(std::move(handler));
}

void XPCSession::activate() { connection_.activate(); }

void XPCSession::cancel() { connection_.cancel(); }

void XPCSession::sendOneWay(const xpc::Object& message) { connection_.sendMessage(message); }

concurrency::Task<xpc::Object> XPCSession::send(xpc::Object message) {
  // The body owns what it uses: once the reply handler may run, this frame can be resumed
  // (and finished) on another thread. The awaiter is a named local because a temporary
  // inside the co_await expression is destroyed twice by this compiler.
  auto body = [connection = connection_, message = std::move(message)](
                  concurrency::Continuation<xpc::Object> continuation) mutable {
    try {
      connection.sendMessageWithReply(message, [continuation](const xpc::Object& reply) mutable {
        continuation.resume(reply);
      });
    } catch (...) {
      continuation.resumeThrowing(std::current_exception());
    }
  };
  auto awaiter = concurrency::withCheckedThrowingContinuation<xpc::Object>(std::move(body));
  co_return co_await awaiter;
}

std::shared_ptr<XPCSession::ReplyFuture> XPCSession::sendResolving(xpc::Object message) {
  // Plain locals: this compiler does not copy a structured binding named in a capture list.
  auto made = ReplyFuture::make();
  auto future = std::move(made.first);
  auto promise = std::move(made.second);
  connection_.sendMessageWithReply(message, [promise](const xpc::Object& reply) { promise.resolveReturning(reply); });
  return future;
}

concurrency::Task<xpc::Object> XPCSession::send(xpc::Object message, ZVFoundation::DispatchTime deadline,
                                                OnTimeout onTimeout) {
  auto future = sendResolving(std::move(message));
  auto reply = future->get(deadline, std::move(onTimeout));
  co_return co_await std::move(reply);
}

} // namespace ZVXPC
