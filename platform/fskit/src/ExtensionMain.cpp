#include "fskit/ExtensionMain.h"

#include "fskit/FSBlockDeviceResource.h"
#include "fskit/FSGenericURLResource.h"
#include "fskit/InProcessHost.h"
#include "fskit/VolumeRequester.h"
#include "fskit/kernel/KernelHost.h"
#include "fskit/kernel/MountFailureCause.h"
#include "fskit/kernel/RootAttributesError.h"

#include "ErrorNumber.h"

#include "launchd/ServiceOptions.h"

#include "xpc/Transaction.h"

#include "support/UniqueFd.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace fskit {

namespace {

// A load waits for the mount program and the file-system process.
constexpr auto kReplyTimeout = std::chrono::minutes(10);
// Longer than any deadline of the work a deactivation starts.
constexpr auto kWorkAfterUnmount = std::chrono::seconds(30);

// `descriptor` is the device its starter opened and checked (-1: none); the
// name is then not looked up again, so it cannot lead to another device.
FSResourceRef openResource(const std::string& name, int descriptor = -1) {
  if (descriptor >= 0) return FSBlockDeviceResource::adopt(support::UniqueFd(descriptor), name);
  if (name.starts_with("/dev/")) return FSBlockDeviceResource::open(name);
  auto url = URL::parse(name);
  if (!url) throw Error(std::string(Error::posixDomain), EINVAL, fmt::format("Not a device or URL: {}", name));
  return std::make_shared<FSGenericURLResource>(*url);
}

void report(std::string_view step, const Error& error) {
  fmt::print(stderr, "{} failed: {} (domain {}, code {})\n", step, error.description(), error.domain(), error.code());
}

int usage(const char* program) {
  fmt::print(stderr,
             "usage: {0} load RESOURCE\n"
             "       {0} mount [--mach-services DIR] [--identities DIR] [--user UID] [--group GID] [--read-only]\n"
             "             [--source NAME] [--status-fd N] [--mount-point-fd N] [--resource-fd N] RESOURCE DIRECTORY\n",
             program);
  return 64;
}

// Blocked before any thread starts, so only a waiting thread receives them.
sigset_t blockStopSignals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&stopping, signal);
  if (int error = pthread_sigmask(SIG_BLOCK, &stopping, nullptr); error != 0)
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  return stopping;
}

// The one status word the starter of a mount waits for: 0 and the id of the
// mount made once mounted, else an error number and what it is about.
// Whatever ends the mount before it was told, the starter hears a failure
// rather than a silent end.
class MountStatus {
public:
  explicit MountStatus(int fd) : fd_(fd) {}
  ~MountStatus() { fail(EIO, kernel::MountFailureCause::unknown); }
  MountStatus(const MountStatus&) = delete;
  MountStatus& operator=(const MountStatus&) = delete;

  void mounted(std::uint64_t mountId) { write(0, mountId); }
  void fail(std::int32_t status, kernel::MountFailureCause cause) { write(status, static_cast<std::uint64_t>(cause)); }

private:
  void write(std::int32_t status, std::uint64_t detail) {
    if (!fd_) return;
    char word[sizeof status + sizeof detail];
    std::memcpy(word, &status, sizeof status);
    std::memcpy(word + sizeof status, &detail, sizeof detail);
    // A starter that went away no longer cares.
    if (::write(fd_.get(), word, sizeof word) != static_cast<ssize_t>(sizeof word))
      fmt::print(stderr, "Cannot report the mount status: {}\n", std::strerror(errno));
    fd_.reset();
  }

  support::UniqueFd fd_;
};

int load(const std::string& resourceName, const UnaryFileSystemExtension& extension) {
  sigset_t stopping = blockStopSignals();
  InProcessHost host(extension.fileSystem(), kReplyTimeout);
  FSResourceRef resource;
  try {
    resource = openResource(resourceName);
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

struct MountArguments {
  launchd::ServiceOptions service;
  kernel::KernelHostOptions host;
  int statusFd = -1;
  int resourceFd = -1;
  std::string resource;
  std::string directory;
};

int mount(const MountArguments& arguments, const UnaryFileSystemExtension& extension) {
  MountStatus status(arguments.statusFd);
  sigset_t stopping = blockStopSignals();
  // Before the file system is first asked for: its volumes find the broker and
  // the daemon through the environment current when it is made.
  xpc::Environment::setCurrent(arguments.service.environment());
  VolumeRequester::setCurrent(VolumeRequester{arguments.host.userID, arguments.host.groupID});

  InProcessHost host(extension.fileSystem(), kReplyTimeout);
  FSResourceRef resource;
  try {
    resource = openResource(arguments.resource, arguments.resourceFd);
  } catch (const Error& error) {
    report("Opening the resource", error);
    status.fail(kernel::errorNumber(error), kernel::MountFailureCause::unknown);
    return 1;
  }
  if (auto probed = host.probe(resource); !probed.ok()) {
    report("Probe", *probed.error);
    status.fail(kernel::errorNumber(*probed.error), kernel::MountFailureCause::unknown);
    return 1;
  }
  auto loaded = host.load(resource);
  if (!loaded.ok()) {
    report("Load", *loaded.error);
    status.fail(kernel::errorNumber(*loaded.error), kernel::MountFailureCause::unknown);
    return 1;
  }
  host.finishLoading();

  std::unique_ptr<kernel::KernelHost> mounted;
  try {
    mounted = kernel::KernelHost::mount(loaded.value(), arguments.directory, arguments.host);
  } catch (const Error& error) {
    // The kernel host deactivated the volume already.
    report("Mount", error);
    const bool root = dynamic_cast<const kernel::RootAttributesError*>(&error) != nullptr;
    status.fail(kernel::errorNumber(error),
                root ? kernel::MountFailureCause::rootAttributes : kernel::MountFailureCause::unknown);
    host.unload(resource);
    return 1;
  }
  status.mounted(mounted->mountIdentifier());

  // A container that can no longer serve (its file system gone) ends service
  // but not the mount: it stays, answering ENOTCONN, until it is unmounted, as a
  // dead FUSE mount does. Detached, it would let whoever still writes by its
  // path (root too) write into the bare directory underneath.
  kernel::KernelHost* serving = mounted.get();
  auto endIfUnusable = [serving](const FSContainerStatus& containerStatus) {
    if (containerStatus.state() != FSContainerState::notReady || !containerStatus.status()) return;
    fmt::print(stderr, "Ending service of the mount: {}\n", containerStatus.status()->description());
    serving->abandon();
  };
  host.setContainerStatusListener(endIfUnusable);
  // It may have gone while the mount was being made.
  if (auto statuses = host.containerStatuses(); !statuses.empty()) endIfUnusable(statuses.back());

  // Service ends by an unmount from outside or by a stop signal; the waiter
  // is woken with a signal of its own when the unmount came first.
  std::thread stopper([&stopping, &mounted] {
    int received = 0;
    while (sigwait(&stopping, &received) != 0) {
    }
    mounted->end();
  });
  mounted->wait();
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  host.setContainerStatusListener({});
  mounted.reset();
  host.unload(resource);
  // What the deactivation started, such as releasing the device, ends first.
  if (!xpc::waitForTransactions(kWorkAfterUnmount)) fmt::print(stderr, "Exiting before all work finished\n");
  return 0;
}

} // namespace

int extensionMain(int argc, char** argv, const UnaryFileSystemExtension& extension) {
  const char* program = argc > 0 ? argv[0] : "module";
  if (argc == 3 && std::string_view(argv[1]) == "load") return load(argv[2], extension);
  if (argc < 2 || std::string_view(argv[1]) != "mount") return usage(program);

  MountArguments arguments;
  CLI::App app("Mounts a resource with the module's file system", fmt::format("{} mount", program));
  arguments.service.addTo(app);
  app.add_option("--user", arguments.host.userID, "Owner of the mount");
  app.add_option("--group", arguments.host.groupID, "Group of the mount");
  app.add_flag("--read-only", arguments.host.readOnly, "Mount read-only");
  app.add_flag("--noexec", arguments.host.noExec, "Nothing on the volume may be executed");
  app.add_flag("--allow-other", arguments.host.allowOther, "Users other than the owner may reach the volume");
  app.add_flag("--sync", arguments.host.synchronous, "Every write is synchronous");
  app.add_flag("--dirsync", arguments.host.synchronousDirectories, "Directory changes are synchronous");
  app.add_option("--access-times", arguments.host.accessTimes, "When access times are updated")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, kernel::KernelHostOptions::AccessTimes>{
              {"relative", kernel::KernelHostOptions::AccessTimes::relative},
              {"none", kernel::KernelHostOptions::AccessTimes::none},
              {"strict", kernel::KernelHostOptions::AccessTimes::strict}},
          CLI::ignore_case));
  app.add_option("--source", arguments.host.source, "What the mount table lists as the mount's source");
  app.add_option("--mount-point-fd", arguments.host.mountPointDescriptor,
                 "Descriptor of the directory to mount on, which DIRECTORY only names")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--status-fd", arguments.statusFd, "Descriptor that receives the mount status")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--resource-fd", arguments.resourceFd, "Descriptor of the device, which RESOURCE only names")
      ->check(CLI::NonNegativeNumber);
  app.add_option("RESOURCE", arguments.resource, "A block device or a URL")->required();
  app.add_option("DIRECTORY", arguments.directory, "Where to mount")->required();
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return error.get_exit_code() == 0 ? 0 : 64;
  }
  // Only a descriptor the starter really handed over is written to.
  if (arguments.statusFd >= 0 && ::fcntl(arguments.statusFd, F_GETFD) < 0) {
    fmt::print(stderr, "Status descriptor {} is not open\n", arguments.statusFd);
    return 64;
  }
  if (arguments.statusFd >= 0) ::fcntl(arguments.statusFd, F_SETFD, FD_CLOEXEC);
  int directory = arguments.host.mountPointDescriptor;
  if (directory >= 0 && ::fcntl(directory, F_GETFD) < 0) {
    fmt::print(stderr, "Mount point descriptor {} is not open\n", directory);
    return 64;
  }
  if (directory >= 0) ::fcntl(directory, F_SETFD, FD_CLOEXEC);
  if (arguments.resourceFd >= 0) {
    if (::fcntl(arguments.resourceFd, F_GETFD) < 0) {
      fmt::print(stderr, "Resource descriptor {} is not open\n", arguments.resourceFd);
      return 64;
    }
    ::fcntl(arguments.resourceFd, F_SETFD, FD_CLOEXEC);
  }
  return mount(arguments, extension);
}

} // namespace fskit
