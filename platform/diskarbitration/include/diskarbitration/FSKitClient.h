#pragma once

#include "xpc/Environment.h"
#include "xpc/Object.h"

#include <string>

namespace diskarbitration {

// Asks the FSKit daemon (Mach service "fskitd") to unmount a volume it
// mounted: how a process without the right to unmount gets its volume
// unmounted.
class FSKitClient {
public:
  explicit FSKitClient(xpc::Environment environment = xpc::Environment::current())
      : environment_(std::move(environment)) {}

  // 0 or the errno of the failure; ECONNREFUSED when the daemon cannot be reached.
  int unmount(const std::string& mountPoint, bool force) const;

  // Sends one request on a connection of its own and waits for its reply: a
  // dictionary, or the error object the connection ended with.
  xpc::Object send(const xpc::Object& request) const;

private:
  xpc::Environment environment_;
};

}  // namespace diskarbitration
