/*
 * Turns a typed call into an XPC request dictionary and the reply dictionary back into a typed
 * result. The path argument fixes the message, reply and error types, and the constraints on send
 * pick the overload that fits the kind. A waiting send encodes, passes the request to the session,
 * suspends, then has the reply split into its parts and decoded. A one-way send stops after
 * handing the request over. The session is the only state the client holds.
 */
#pragma once

#include "ZVXPC/XPCDecoder.h"
#include "ZVXPC/XPCEncoder.h"
#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"
#include "ZVXPC/XPCSession.h"

#include "ZVFoundation/DispatchTime.h"

#include "concurrency/Task.h"

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace ZVXPC {

// Sends typed requests of a message kind on one session and turns the reply into the
// kind's reply or error. A server answers one request per connection, so make a client per
// request; destroying it cancels the connection.
//
// Waiting sends return the kind's SendResult (the reply, or the kind's own error sent back
// under "error") and throw for everything else: EncodingError, ConnectionError,
// XPCProtocol::Error, DecodingError, and for the deadline forms concurrency::CancellationError.
class XPCClient {
public:
  // A plain enumeration, not derived from std::exception, so a handler has to name this type to
  // catch it.
  enum class ConnectionError {
    interruptedConnection,
    invalidConnection,
    imminentTermination,
    unsatisfiedPeerCodeSigningRequirement,
    unknown
  };
  static const char* describe(ConnectionError error) noexcept;

  explicit XPCClient(std::shared_ptr<XPCSession> session) : session_(std::move(session)) {}
  static std::unique_ptr<XPCClient> xpcService(std::string_view name,
                                               const xpc::Environment& environment = xpc::Environment::current());
  static std::unique_ptr<XPCClient> machService(std::string_view name,
                                                const xpc::Environment& environment = xpc::Environment::current());
  static std::unique_ptr<XPCClient> anonymous(const xpc::Object& endpoint,
                                              const xpc::Environment& environment = xpc::Environment::current());
  ~XPCClient();
  // Not copyable: destroying one copy would cancel the connection that the other still uses.
  XPCClient(const XPCClient&) = delete;
  XPCClient& operator=(const XPCClient&) = delete;

  const std::shared_ptr<XPCSession>& session() const noexcept { return session_; }

  // Kinds with a message.
  template <class M, class R, class E>
    requires(XPCPath<M, R, E>::hasMessage && !XPCPath<M, R, E>::isOneWay)
  concurrency::Task<typename XPCPath<M, R, E>::SendResult> send(XPCPath<M, R, E> path, M message) {
    // Path and message are taken by value because this is a coroutine: its frame keeps them across
    // the suspension, where references could dangle.
    auto request = encode(path, &message);
    // The frame holds its own reference to the session, and nothing after this line touches the
    // client. The session object therefore lasts until the reply is handled even if the client
    // goes first; the client must only be alive while the body runs up to here.
    auto session = session_;
    auto reply = session->send(std::move(request));
    co_return decodeReply<R, E>(co_await std::move(reply));
  }
  template <class M, class R, class E>
    requires(XPCPath<M, R, E>::hasMessage && !XPCPath<M, R, E>::isOneWay)
  concurrency::Task<typename XPCPath<M, R, E>::SendResult> send(XPCPath<M, R, E> path, M message,
                                                                ZVFoundation::DispatchTime deadline) {
    auto request = encode(path, &message);
    auto session = session_;
    auto reply = session->send(std::move(request), deadline);
    co_return decodeReply<R, E>(co_await std::move(reply));
  }
  template <class M, class R, class E, class Clock>
    requires(XPCPath<M, R, E>::hasMessage && !XPCPath<M, R, E>::isOneWay)
  concurrency::Task<typename XPCPath<M, R, E>::SendResult> send(XPCPath<M, R, E> path, M message,
                                                                typename Clock::time_point deadline,
                                                                std::optional<typename Clock::duration> tolerance,
                                                                Clock clock) {
    // Clock can be deduced only from the last argument, since the deadline and tolerance types are
    // nested in it. That is also why std::nullopt works as the tolerance.
    auto request = encode(path, &message);
    auto session = session_;
    auto reply = session->send(std::move(request), deadline, tolerance, clock);
    co_return decodeReply<R, E>(co_await std::move(reply));
  }
  // One-way kinds with a message: returns once the request is handed to the connection.
  template <class M, class R, class E>
    requires(XPCPath<M, R, E>::hasMessage && XPCPath<M, R, E>::isOneWay)
  void send(const XPCPath<M, R, E>& path, const M& message) {
    // An ordinary function, not a coroutine, so an encoding error is thrown straight to the caller
    // and the references need to last only for this call.
    session_->sendOneWay(encode(path, &message));
  }

  // Kinds without a message.
  template <class M, class R, class E>
    requires(!XPCPath<M, R, E>::hasMessage && !XPCPath<M, R, E>::isOneWay)
  concurrency::Task<typename XPCPath<M, R, E>::SendResult> send(XPCPath<M, R, E> path) {
    // M is spelled out because a null pointer gives nothing to deduce it from.
    auto request = encode<M>(path, nullptr);
    auto session = session_;
    auto reply = session->send(std::move(request));
    co_return decodeReply<R, E>(co_await std::move(reply));
  }
  template <class M, class R, class E>
    requires(!XPCPath<M, R, E>::hasMessage && !XPCPath<M, R, E>::isOneWay)
  concurrency::Task<typename XPCPath<M, R, E>::SendResult> send(XPCPath<M, R, E> path,
                                                                ZVFoundation::DispatchTime deadline) {
    auto request = encode<M>(path, nullptr);
    auto session = session_;
    auto reply = session->send(std::move(request), deadline);
    co_return decodeReply<R, E>(co_await std::move(reply));
  }
  template <class M, class R, class E, class Clock>
    requires(!XPCPath<M, R, E>::hasMessage && !XPCPath<M, R, E>::isOneWay)
  concurrency::Task<typename XPCPath<M, R, E>::SendResult> send(XPCPath<M, R, E> path,
                                                                typename Clock::time_point deadline,
                                                                std::optional<typename Clock::duration> tolerance,
                                                                Clock clock) {
    auto request = encode<M>(path, nullptr);
    auto session = session_;
    auto reply = session->send(std::move(request), deadline, tolerance, clock);
    co_return decodeReply<R, E>(co_await std::move(reply));
  }
  template <class M, class R, class E>
    requires(!XPCPath<M, R, E>::hasMessage && XPCPath<M, R, E>::isOneWay)
  void send(const XPCPath<M, R, E>& path) {
    session_->sendOneWay(encode<M>(path, nullptr));
  }

private:
  // Either part may be missing, or both may be present. What that means depends on the reply and
  // error types, so decodeReply decides it.
  struct ReplyParts {
    std::optional<xpc::Object> message;
    std::optional<xpc::Object> error;
  };

  // The request dictionary: "path" and, for a kind with one, "message".
  template <class M, class R, class E> static xpc::Object encode(const XPCPath<M, R, E>& path, const M* message) {
    XPCEncoder encoder;
    auto request = xpc::Object::dictionary();
    request.set("path", encoder.encode(path.identifier()));
    // A raw message goes in as it is, a coded one through the encoder, and otherwise the key is
    // left out. The sends without a message pass a null pointer, so neither trait may hold for
    // their M.
    if constexpr (detail::isRaw<M>) request.set("message", *message);
    else if constexpr (detail::isCoded<M>) request.set("message", encoder.encode(*message));
    return request;
  }

  // A dictionary's parts; an error object becomes its ConnectionError, anything else
  // unexpectedType.
  static ReplyParts unpack(const xpc::Object& reply);

  template <class R, class E> static ZVFoundation::Result<std::conditional_t<detail::isNothing<R>, void, R>, E>
  decodeReply(const xpc::Object& reply) {
    using Result = ZVFoundation::Result<std::conditional_t<detail::isNothing<R>, void, R>, E>;
    // Runs before any look at the types, so a failed connection is reported even for a kind that
    // expects no reply content.
    auto parts = unpack(reply);
    XPCDecoder decoder;
    // For a kind that never fails, an error part is not read. If such a kind expects a reply and
    // gets a dictionary with only "error", it ends in missingMessagePart below.
    if constexpr (!detail::neverFails<E>) {
      // The kind's own error wins over a message beside it.
      if (parts.error) return Result::failure(decoder.decode<E>(*parts.error));
    }
    if constexpr (detail::isNothing<R>) {
      // A message part, if there is one, is ignored.
      return Result::success();
    } else {
      if (!parts.message) throw XPCProtocol::Error::missingMessagePart;
      if constexpr (detail::isRaw<R>) return Result::success(*parts.message);
      else return Result::success(decoder.decode<R>(*parts.message));
    }
  }

  // Shared with the sends under way, each of which copies the pointer before it suspends.
  std::shared_ptr<XPCSession> session_;
};

} // namespace ZVXPC
