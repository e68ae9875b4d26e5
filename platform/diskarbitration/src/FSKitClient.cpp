#include "diskarbitration/FSKitClient.h"

#include "xpc/Connection.h"
#include "xpc/Object.h"

#include <cerrno>
#include <future>

namespace diskarbitration {

int FSKitClient::unmount(const std::string& mountPoint, bool force) const {
  xpc::Object request = xpc::Object::dictionary();
  request.set("operation", xpc::Object::string("unmount"));
  request.set("mountPoint", xpc::Object::string(mountPoint));
  request.set("force", xpc::Object::boolean(force));

  auto connection = xpc::Connection::machService("fskitd", environment_);
  connection.setEventHandler([](const xpc::Object&) {});
  connection.activate();
  std::promise<int> answered;
  auto answer = answered.get_future();
  connection.sendMessageWithReply(request, [&answered](const xpc::Object& reply) {
    if (reply.type() != xpc::Type::dictionary) {
      answered.set_value(ECONNREFUSED);
      return;
    }
    auto status = reply.get("status");
    bool valid = status && status->type() == xpc::Type::int64 && status->int64Value() >= 0 &&
                 status->int64Value() < 4096;
    answered.set_value(valid ? static_cast<int>(status->int64Value()) : EIO);
  });
  // The handler runs exactly once, with the reply or with the connection's end.
  int result = answer.get();
  connection.cancel();
  return result;
}

}  // namespace diskarbitration
