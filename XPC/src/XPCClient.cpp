/*
 * Opens client sessions to an XPC peer and sorts out what comes back as a reply. The three
 * factories differ in how the session finds its peer: by service name, by Mach service name or by
 * endpoint object. The client cancels its session when destroyed. A reply is either a dictionary,
 * split into message and error, or a failure that is thrown.
 */
#include "ZVXPC/XPCClient.h"

#include "ZVXPC/XPCLog.h"

namespace ZVXPC {

const char* XPCClient::describe(ConnectionError error) noexcept {
  switch (error) {
  case ConnectionError::interruptedConnection: return "XPCClient.ConnectionError.interruptedConnection";
  case ConnectionError::invalidConnection: return "XPCClient.ConnectionError.invalidConnection";
  case ConnectionError::imminentTermination: return "XPCClient.ConnectionError.imminentTermination";
  case ConnectionError::unsatisfiedPeerCodeSigningRequirement:
    return "XPCClient.ConnectionError.unsatisfiedPeerCodeSigningRequirement";
  case ConnectionError::unknown: return "XPCClient.ConnectionError.unknown";
  }
  // Reached for a value outside the named enumerators; having no default label lets the compiler
  // warn when a new one is not handled.
  return "XPCClient.ConnectionError";
}

std::unique_ptr<XPCClient> XPCClient::xpcService(std::string_view name, const xpc::Environment& environment) {
  return std::make_unique<XPCClient>(XPCSession::xpcService(name, XPCSession::none, environment));
}

std::unique_ptr<XPCClient> XPCClient::machService(std::string_view name, const xpc::Environment& environment) {
  return std::make_unique<XPCClient>(XPCSession::machService(name, XPCSession::none, environment));
}

std::unique_ptr<XPCClient> XPCClient::anonymous(const xpc::Object& endpoint, const xpc::Environment& environment) {
  return std::make_unique<XPCClient>(XPCSession::endpoint(endpoint, XPCSession::none, environment));
}

XPCClient::~XPCClient() { session_->cancel(); }

// Returns both entries without judging them, so the caller has to look at the error part.
XPCClient::ReplyParts XPCClient::unpack(const xpc::Object& reply) {
  if (reply.type() == xpc::Type::dictionary) return ReplyParts{reply.get("message"), reply.get("error")};
  if (reply.type() == xpc::Type::error) {
    // XPC reports connection failures as particular error objects, so the reply is matched against
    // each by equality.
    if (reply == xpc::Object::connectionInterrupted()) throw ConnectionError::interruptedConnection;
    if (reply == xpc::Object::connectionInvalid()) throw ConnectionError::invalidConnection;
    if (reply == xpc::Object::terminationImminent()) throw ConnectionError::imminentTermination;
    if (reply == xpc::Object::peerCodeSigningRequirement()) throw ConnectionError::unsatisfiedPeerCodeSigningRequirement;
    // Logged because the thrown value no longer tells which error object arrived.
    xpcLog().notice("Unknown XPC error condition");
    throw ConnectionError::unknown;
  }
  throw XPCProtocol::Error::unexpectedType;
}

} // namespace ZVXPC
