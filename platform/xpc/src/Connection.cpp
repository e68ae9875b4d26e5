/*
 * Forwards each call to a shared ConnectionImpl, whose kind the factories choose. Apart from an
 * anonymous listener's socket pair, no socket is opened here: listeners open theirs on activation,
 * clients once they are active and have a message to send.
 */
#include "xpc/Connection.h"

#include "ConnectionImpl.h"

namespace xpc {

Connection Connection::machService(std::string_view name, const Environment& environment) {
  // The name is not checked yet: one such as "a/b" fails at opening, and the event handler then
  // gets connectionInvalid.
  return Connection(std::make_shared<ConnectionImpl>(ConnectionImpl::Kind::machClient, environment, std::string(name)));
}

Connection Connection::machServiceListener(std::string_view name, const Environment& environment) {
  return Connection(
      std::make_shared<ConnectionImpl>(ConnectionImpl::Kind::machListener, environment, std::string(name)));
}

Connection Connection::anonymousListener(const Environment& environment) {
  return Connection(ConnectionImpl::makeAnonymousListener(environment));
}

Connection Connection::fromEndpoint(const Object& endpoint, const Environment& environment) {
  auto impl = std::make_shared<ConnectionImpl>(ConnectionImpl::Kind::endpointClient, environment, std::string());
  // An object of another type is not refused here either; it ends the connection when it opens.
  impl->setEndpoint(endpoint);
  return Connection(std::move(impl));
}

Connection Connection::xpcService(std::string_view name, const Environment& environment) {
  return Connection(
      std::make_shared<ConnectionImpl>(ConnectionImpl::Kind::serviceClient, environment, std::string(name)));
}

void Connection::setEventHandler(EventHandler handler) { impl_->setEventHandler(std::move(handler)); }

void Connection::activate() { impl_->activate(); }

void Connection::cancel() { impl_->cancel(); }

// The text is parsed before the stored requirement is touched, so a syntax error leaves the
// earlier one in force.
void Connection::setPeerCodeSigningRequirement(std::string_view requirement) { impl_->setRequirement(requirement); }

uid_t Connection::effectiveUserIdentifier() const noexcept { return impl_->peerUser(); }

gid_t Connection::effectiveGroupIdentifier() const noexcept { return impl_->peerGroup(); }

PeerProcess Connection::peerProcess() const noexcept { return impl_->peerProcess(); }

Object Connection::endpoint() const { return impl_->endpoint(); }

void Connection::sendMessage(const Object& message) { impl_->send(message, nullptr); }

void Connection::sendMessageWithReply(const Object& message, ReplyHandler handler) {
  // Passed by pointer because null means no reply is wanted; it is moved from only after the
  // message has been encoded.
  impl_->send(message, &handler);
}

} // namespace xpc
