/*
 * Turns an unmount into a dictionary request to the daemon and its reply into an errno-style
 * result. Each request opens a connection, blocks the calling thread until the reply handler has
 * run, and cancels the connection afterwards.
 */
#include "diskarbitration/FSKitClient.h"

#include "xpc/Connection.h"

#include <cerrno>
#include <future>

namespace diskarbitration {

xpc::Object FSKitClient::send(const xpc::Object& request) const {
  auto connection = xpc::Connection::machService("fskitd", environment_);
  connection.setEventHandler([](const xpc::Object&) {});
  connection.activate();
  std::promise<xpc::Object> answered;
  auto answer = answered.get_future();
  // The handler runs exactly once, with the reply or with the connection's end.
  connection.sendMessageWithReply(request, [&answered](const xpc::Object& reply) { answered.set_value(reply); });
  xpc::Object reply = answer.get();
  connection.cancel();
  return reply;
}

int FSKitClient::unmount(const std::string& mountPoint, bool force) const {
  xpc::Object request = xpc::Object::dictionary();
  request.set("operation", xpc::Object::string("unmount"));
  request.set("mountPoint", xpc::Object::string(mountPoint));
  request.set("force", xpc::Object::boolean(force));
  xpc::Object reply = send(request);
  if (reply.type() != xpc::Type::dictionary) return ECONNREFUSED;
  auto status = reply.get("status");
  // A missing status, another type or a number outside 0 to 4095 becomes EIO, so the narrowing to
  // int cannot lose anything.
  bool valid = status && status->type() == xpc::Type::int64 && status->int64Value() >= 0 && status->int64Value() < 4096;
  return valid ? static_cast<int>(status->int64Value()) : EIO;
}

}  // namespace diskarbitration
