#pragma once

#include "ZVFoundation/AsyncFuture.h"
#include "ZVFoundation/DispatchTime.h"

#include "concurrency/Task.h"
#include "xpc/Connection.h"
#include "xpc/Environment.h"
#include "xpc/Object.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace ZVXPC {

// One client connection (to an XPC service, a Mach service or the listener behind an
// endpoint) that sends raw messages. Destroying it cancels the connection.
class XPCSession {
public:
  struct InitializationOptions {
    std::uint64_t rawValue = 0;
    bool contains(InitializationOptions other) const noexcept { return (rawValue & other.rawValue) == other.rawValue; }
  };
  static constexpr InitializationOptions none{0};
  // Leave the connection inactive, without an event handler; its owner sets one and activates.
  static constexpr InitializationOptions inactive{1};
  static constexpr InitializationOptions all{1};

  using OnTimeout = std::function<xpc::Object()>;

  XPCSession(xpc::Connection connection, InitializationOptions options);
  static std::shared_ptr<XPCSession> xpcService(std::string_view name, InitializationOptions options = none,
                                                const xpc::Environment& environment = xpc::Environment::current());
  static std::shared_ptr<XPCSession> machService(std::string_view name, InitializationOptions options = none,
                                                 const xpc::Environment& environment = xpc::Environment::current());
  static std::shared_ptr<XPCSession> endpoint(const xpc::Object& endpoint, InitializationOptions options = none,
                                              const xpc::Environment& environment = xpc::Environment::current());
  virtual ~XPCSession();
  XPCSession(const XPCSession&) = delete;
  XPCSession& operator=(const XPCSession&) = delete;

  const xpc::Connection& connection() const noexcept { return connection_; }

  virtual void setEventHandler(std::function<void(const xpc::Object&)> handler);
  virtual void activate();
  virtual void cancel();
  // One-way: returns at once, whether or not anybody receives it.
  virtual void sendOneWay(const xpc::Object& message);
  // The reply dictionary, or the error object the connection delivered instead. Cancelling
  // the waiting task does not end the wait.
  virtual concurrency::Task<xpc::Object> send(xpc::Object message);
  // The same, until `deadline` (uptime): then onTimeout's outcome, or without one a
  // concurrency::CancellationError, as also when the waiting task is cancelled. The request
  // stays sent and a late reply is dropped.
  virtual concurrency::Task<xpc::Object> send(xpc::Object message, ZVFoundation::DispatchTime deadline,
                                              OnTimeout onTimeout = {});
  // The same with an instant of `clock`.
  template <class Clock>
  concurrency::Task<xpc::Object> send(xpc::Object message, typename Clock::time_point deadline,
                                      std::optional<typename Clock::duration> tolerance, Clock clock,
                                      OnTimeout onTimeout = {}) {
    auto future = sendResolving(std::move(message));
    auto reply = future->get(deadline, tolerance, clock, std::move(onTimeout));
    co_return co_await std::move(reply);
  }

protected:
  using ReplyFuture = ZVFoundation::AsyncFuture<xpc::Object, ZVFoundation::Never>;
  // Sends with a reply handler that resolves the future. Throws when the message cannot travel.
  std::shared_ptr<ReplyFuture> sendResolving(xpc::Object message);

private:
  xpc::Connection connection_;
};

} // namespace ZVXPC
