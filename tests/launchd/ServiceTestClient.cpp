// A client of the launch services for tests, installed set-group-ID to an identity's group
// so that the services know it. One request per run:
//   version <mach directory> <service>           prints "version <n>"
//   create-mount-point <mach directory> <service> prints "answered" or "error <n>"
// Exit 0 when answered, 1 when answered with an error, 3 when the connection failed, 64 on
// bad usage.
#include "Common/XPCProtocol/CreateMountPoint.h"

#include "ZVXPC/URL.h"
#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCProtocol.h"

#include "concurrency/BlockOn.h"

#include <unistd.h>

#include <cstdio>
#include <string>

// Leak checking traces the process, which a set-group-ID process does not allow.
extern "C" const char* __lsan_default_options() { return ::getegid() != ::getgid() ? "detect_leaks=0" : ""; }

namespace {

namespace Protocol = ZVXPC::XPCProtocol;

template <class Result> int report(const Result& answer, const std::string& answered) {
  if (answer.isFailure()) {
    std::printf("error %d\n", static_cast<int>(answer.error()));
    return 1;
  }
  std::printf("%s\n", answered.c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string operation = argv[1];
  xpc::Environment environment;
  environment.machServiceDirectory = argv[2];
  environment.machServiceOwner = 0;
  try {
    auto client = ZVXPC::XPCClient::machService(argv[3], environment);
    if (operation == "version") {
      auto answer = concurrency::blockOn(client->send(Protocol::Version::path));
      return report(answer, answer.isSuccess() ? "version " + std::to_string(answer.get()) : "");
    }
    if (operation == "create-mount-point") {
      Protocol::CreateMountPoint::Message message{ZVXPC::URL::fileURL("/private/tmp/x"), 501, 20};
      auto answer = concurrency::blockOn(client->send(Protocol::CreateMountPoint::path, message));
      return report(answer, "answered");
    }
    return 64;
  } catch (const ZVXPC::XPCClient::ConnectionError& error) {
    std::printf("connection failed: %s\n", ZVXPC::XPCClient::describe(error));
    return 3;
  }
}
