#pragma once

#include "xpc/Environment.h"
#include "xpc/Object.h"
#include "xpc/PeerProcess.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string_view>

namespace xpc {

class ConnectionImpl;

// A handle on one connection; copies share it. An active connection stays alive until it
// ends (cancelled, or its peer went), whoever still holds a handle.
//
// Events (messages, new peer connections for a listener, then one final error) and reply
// handlers run one at a time, in arrival order, on a serial queue of the connection. When the
// queue is idle the I/O thread that read the frame runs the handler itself, so handlers must
// not block for long.
class Connection {
public:
  using EventHandler = std::function<void(const Object& event)>;
  using ReplyHandler = std::function<void(const Object& reply)>;

  // A client of the Mach service `name`; the server must run as the environment's
  // Mach-service owner (root).
  static Connection machService(std::string_view name, const Environment& environment = Environment::current());
  // A listener on the Mach service `name`: it adopts a socket handed over by socket
  // activation for that name, or binds one itself.
  static Connection machServiceListener(std::string_view name,
                                        const Environment& environment = Environment::current());
  // A listener reachable only through its endpoints.
  static Connection anonymousListener(const Environment& environment = Environment::current());
  // A client of the listener behind `endpoint`.
  static Connection fromEndpoint(const Object& endpoint, const Environment& environment = Environment::current());
  // A client of the XPC service `name`, which this process starts privately on first use.
  static Connection xpcService(std::string_view name, const Environment& environment = Environment::current());

  // Replaces the event handler; set it before activating.
  void setEventHandler(EventHandler handler);
  // Starts the connection; later calls do nothing. `resume` is the same for peers. A client
  // connects when it has its first message to send: a listener closes connections that say
  // nothing for a few seconds, and caps how many may wait (per listener and per user).
  void activate();
  void resume() { activate(); }
  // Ends the connection once what was sent is flushed (a peer that does not read gets two
  // seconds); pending replies and the event handler then get Object::connectionInvalid().
  // Idempotent.
  void cancel();

  // Only peers whose code identity satisfies `requirement` get their messages delivered;
  // others end with Object::peerCodeSigningRequirement(). The identity is judged once per
  // connection, from what the kernel recorded when the peer connected. Set before
  // activating; a listener passes it to its peer connections. Throws RequirementSyntaxError.
  void setPeerCodeSigningRequirement(std::string_view requirement);

  // A listener's peer connection: the peer's effective user and group as the kernel
  // recorded them when it connected. -1 for any other kind of connection.
  uid_t effectiveUserIdentifier() const noexcept;
  gid_t effectiveGroupIdentifier() const noexcept;
  // The same peer's process as pinned at connect time (its pidfd borrowed from the
  // connection); pid -1 for any other kind of connection.
  PeerProcess peerProcess() const noexcept;

  // A new endpoint object on every call (anonymous listeners only; throws otherwise).
  Object endpoint() const;

  // One-way. Throws EncodingError for a message that cannot travel; a connection that has
  // ended drops it silently.
  void sendMessage(const Object& message);
  // `handler` runs exactly once: with the reply, or with an error object when the
  // connection ends first. Throws EncodingError (the handler is then not called).
  void sendMessageWithReply(const Object& message, ReplyHandler handler);

  bool operator==(const Connection& other) const noexcept { return impl_ == other.impl_; }

  explicit Connection(std::shared_ptr<ConnectionImpl> impl) noexcept : impl_(std::move(impl)) {}
  const std::shared_ptr<ConnectionImpl>& impl() const noexcept { return impl_; }

private:
  std::shared_ptr<ConnectionImpl> impl_;
};

} // namespace xpc
