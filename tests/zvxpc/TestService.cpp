// A service process for the two-process tests:
//   version <mach directory> <name>   serves "version" as a launch service
//   mounter <mach directory> <name>   serves "volume/advertise": mounts the advertised volume
//                                     with one end of a new socket pair and writes the volume
//                                     identifier on the other end
#include "TestSupport.h"

#include "Common/FSModuleParameters.h"
#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/MountVolume.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace ZVXPC;
namespace Protocol = ZVXPC::XPCProtocol;

namespace {

concurrency::Task<void> mount(Protocol::AdvertiseVolume::Message advertised, xpc::Environment environment) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw Protocol::AdvertiseVolume::Error::advertisingVolumeFailed;
  FileDescriptor ours(ends[1]);
  Protocol::MountVolume::Message message{{{0x5}, "Test Volume"}, {FileDescriptor(ends[0])}};
  auto client = XPCClient::anonymous(advertised.endpoint.wrappedValue, environment);
  auto sending = client->send(Protocol::MountVolume::path, std::move(message));
  auto result = co_await std::move(sending);
  if (result.isFailure()) throw Protocol::AdvertiseVolume::Error::advertisingVolumeFailed;
  std::string text = advertised.identifier.uuidString();
  if (::send(ours.rawValue(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    throw Protocol::AdvertiseVolume::Error::advertisingVolumeFailed;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s version|mounter <mach directory> <name>\n", argv[0]);
    return 64;
  }
  auto environment = test::environment(argv[2]);
  auto router = std::make_shared<XPCMessageRouter>();
  const auto& requirement = ZVCommon::FSModuleParameters::peerCodeSigningRequirements();
  std::shared_ptr<XPCServer> server;
  if (std::strcmp(argv[1], "version") == 0) {
    server = XPCServer::launchService(argv[3], requirement, router, environment);
  } else {
    router->registerPath(Protocol::AdvertiseVolume::path, [environment](Protocol::AdvertiseVolume::Message message) {
      return mount(std::move(message), environment);
    });
    server = XPCServer::machService(argv[3], requirement, router, environment);
  }
  // Binding happens on activation, so say "ready" only once the socket exists.
  std::thread([directory = std::filesystem::path(argv[2]) / argv[3]] {
    while (!std::filesystem::exists(directory)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("ready\n");
    std::fflush(stdout);
  }).detach();
  server->run();
}
