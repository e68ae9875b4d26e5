#pragma once

#include "ZVXPC/XPCDecoder.h"
#include "ZVXPC/XPCEncoder.h"
#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"

#include "ZVFoundation/Protected.h"

#include "concurrency/Task.h"
#include "log/FatalError.h"
#include "xpc/Connection.h"
#include "xpc/Object.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ZVXPC {

// Serves the requests of peer connections by path: decodes the message, runs the handler
// registered for the path and answers with its reply or its declared error. Every peer
// connection carries one request and is cancelled once that request is done. Make it with
// std::make_shared; handlers may be registered at any time, from any thread.
class XPCMessageRouter : public std::enable_shared_from_this<XPCMessageRouter> {
public:
  // The parts to put in a reply; nothing means no reply at all (one-way kinds).
  struct ReplyParts {
    std::optional<xpc::Object> message;
    std::optional<xpc::Object> error;
  };
  using RawHandler = std::function<concurrency::Task<std::optional<ReplyParts>>(std::optional<xpc::Object> message)>;

  XPCMessageRouter() = default;
  XPCMessageRouter(const XPCMessageRouter&) = delete;
  XPCMessageRouter& operator=(const XPCMessageRouter&) = delete;

  // Registers `handler` for the kind, replacing an earlier one. A kind with a message takes
  // a handler of the message, `Task<ReplyValue>(Message)`; one without, `Task<ReplyValue>()`.
  // The handler reports the kind's declared failure by throwing a value of its Error type;
  // anything else it throws leaves the request unanswered.
  template <class M, class R, class E, class Handler> void registerPath(const XPCPath<M, R, E>& path, Handler handler) {
    using Path = XPCPath<M, R, E>;
    RawHandler raw = [handler = std::move(handler)](std::optional<xpc::Object> message) {
      return adapt<Path>(handler, std::move(message));
    };
    handlers_.withLock([&](auto& table) { table[path.identifier()] = std::move(raw); });
  }

  // The event handler of one accepted peer connection.
  std::function<void(const xpc::Object&)> initialize(xpc::Connection connection);

  // Serves one request dictionary (exposed for the event handler's task). `answered`, when
  // given, is set just before the reply goes out (or once a request without one is done),
  // so a peer leaving after it is not taken for one that left while it waited.
  concurrency::Task<void> route(xpc::Object request, std::shared_ptr<std::atomic<bool>> answered = nullptr);

private:
  template <class Path, class Handler>
  static concurrency::Task<std::optional<ReplyParts>> adapt(Handler handler, std::optional<xpc::Object> part) {
    using M = typename Path::Message;
    using E = typename Path::Error;
    using Value = typename Path::ReplyValue;

    std::optional<ZVFoundation::Result<Value, E>> result;
    if constexpr (Path::hasMessage) {
      if (!part) throw XPCProtocol::Error::missingMessagePart;
      M message = [&] {
        if constexpr (detail::isRaw<M>) return *part;
        else return XPCDecoder{}.decode<M>(*part);
      }();
      auto run = [&] { return handler(std::move(message)); };
      auto running = ZVFoundation::Result<Value, E>::catching(run);
      result.emplace(co_await std::move(running));
    } else {
      auto run = [&] { return handler(); };
      auto running = ZVFoundation::Result<Value, E>::catching(run);
      result.emplace(co_await std::move(running));
    }
    co_return encodeResult<Path>(std::move(*result));
  }

  template <class Path, class Result> static std::optional<ReplyParts> encodeResult(Result result) {
    using R = typename Path::Reply;
    using E = typename Path::Error;
    if constexpr (Path::isOneWay) {
      return std::nullopt;
    } else if constexpr (detail::neverFails<E>) {
      if constexpr (detail::isRaw<R>) return ReplyParts{std::move(result).get(), std::nullopt};
      else return ReplyParts{XPCEncoder{}.encode(result.get()), std::nullopt};
    } else {
      if (result.isFailure()) return ReplyParts{std::nullopt, XPCEncoder{}.encode(result.error())};
      if constexpr (detail::isNothing<R>) return ReplyParts{};
      else return ReplyParts{XPCEncoder{}.encode(result.get()), std::nullopt};
    }
  }

  std::optional<RawHandler> handler(const std::string& identifier);

  // Coders hold no state; the adapters make their own, this one reads paths.
  XPCDecoder decoder_;
  ZVFoundation::Protected<std::map<std::string, RawHandler>> handlers_{std::map<std::string, RawHandler>{}};
};

} // namespace ZVXPC
