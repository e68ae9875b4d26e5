#include "fskit/ExtensionMain.h"

#include "fskit/FSBlockDeviceResource.h"
#include "fskit/FSGenericURLResource.h"
#include "fskit/InProcessHost.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace fskit {

namespace {

// A load waits for the mount program and the file-system process.
constexpr auto kReplyTimeout = std::chrono::minutes(10);

FSResourceRef openResource(const std::string& name) {
  if (name.starts_with("/dev/")) return FSBlockDeviceResource::open(name);
  auto url = URL::parse(name);
  if (!url) throw Error(std::string(Error::posixDomain), EINVAL, fmt::format("Not a device or URL: {}", name));
  return std::make_shared<FSGenericURLResource>(*url);
}

void report(std::string_view step, const Error& error) {
  fmt::print(stderr, "{} failed: {} (domain {}, code {})\n", step, error.description(), error.domain(), error.code());
}

} // namespace

int extensionMain(int argc, char** argv, const UnaryFileSystemExtension& extension) {
  if (argc != 3 || std::string_view(argv[1]) != "load") {
    fmt::print(stderr, "usage: {} load RESOURCE\n", argc > 0 ? argv[0] : "module");
    return 64;
  }
  // Blocked before any thread starts, so only the wait below receives them.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&stopping, signal);
  if (int error = pthread_sigmask(SIG_BLOCK, &stopping, nullptr); error != 0)
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");

  InProcessHost host(extension.fileSystem(), kReplyTimeout);
  FSResourceRef resource;
  try {
    resource = openResource(argv[2]);
  } catch (const Error& error) {
    report("Opening the resource", error);
    return 1;
  }
  if (auto probed = host.probe(resource); !probed.ok()) {
    report("Probe", *probed.error);
    return 1;
  }
  auto loaded = host.load(resource);
  if (!loaded.ok()) {
    report("Load", *loaded.error);
    return 1;
  }
  host.finishLoading();
  FSVolumeRef volume = loaded.value();
  if (auto activated = host.activate(volume); !activated.ok()) {
    report("Activation", *activated.error);
    host.deactivate(volume);
    host.unload(resource);
    return 1;
  }

  int received = 0;
  while (sigwait(&stopping, &received) != 0) {
  }
  host.deactivate(volume);
  host.unload(resource);
  return 0;
}

} // namespace fskit
