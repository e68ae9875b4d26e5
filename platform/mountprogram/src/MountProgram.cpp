#include "mountprogram/MountProgram.h"

#include "mountprogram/FailureText.h"
#include "mountprogram/MountFailure.h"

#include "Common/LaunchServiceParameters.h"
#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"
#include "Common/XPCProtocol/DiscoverVolume.h"
#include "Common/XPCProtocol/MountVolume.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/URL.h"
#include "ZVXPC/UUID.h"
#include "ZVXPC/XPCClient.h"

#include "concurrency/BlockOn.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "log/Logger.h"
#include "support/LoopDeviceName.h"
#include "support/UniqueFd.h"
#include "xpc/Type.h"

#include <fmt/format.h>

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

namespace mountprogram {

namespace {

namespace Protocol = ZVXPC::XPCProtocol;
using ZVCommon::LaunchServiceParameters::kBrokerMachService;
using ZVCommon::LaunchServiceParameters::kDaemonMachService;

const oslog::Logger& mountLog() {
  static const oslog::Logger logger(std::string(oslog::kSubsystem), "mountprogram");
  return logger;
}

ZVXPC::UUID randomIdentifier() {
  ZVXPC::UUID::Bytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw MountFailure(errno, std::string("no random identifier: ") + std::strerror(errno));
    filled += static_cast<std::size_t>(count);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
  return ZVXPC::UUID(bytes);
}

// The error number a failed request stands for.
int errorNumberOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const concurrency::CancellationError&) {
    return ETIMEDOUT;
  } catch (const std::system_error& e) {
    return e.code().value() > 0 ? e.code().value() : EIO;
  } catch (const ZVXPC::XPCClient::ConnectionError&) {
    return ECONNREFUSED;
  } catch (...) {
    return EIO;
  }
}

// One request of a typed kind on `client`, bounded by `timeout`. A failure of any kind
// becomes a MountFailure whose text says what went wrong with `service`; the kind's own
// errors read as `refusal` has them.
template <class M, class R, class E, class Refusal>
auto request(ZVXPC::XPCClient& client, const ZVXPC::XPCPath<M, R, E>& path, M message,
             std::chrono::milliseconds timeout, std::string_view service, const FailureText& text, Refusal refusal) {
  std::exception_ptr failure;
  try {
    auto deadline = concurrency::UptimeClock::now() + timeout;
    auto result = concurrency::blockOn(client.send(path, std::move(message), deadline));
    if (result.isFailure()) throw MountFailure(EIO, refusal(result.error()));
    return std::move(result).get();
  } catch (const MountFailure&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  throw MountFailure(errorNumberOf(failure), text.unanswered(service, failure, timeout));
}

// The channel as the library's protocol has it: one byte of data, the descriptor beside it.
void sendChannel(int library, int channel) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &channel, sizeof channel);
  ssize_t sent;
  do {
    sent = ::sendmsg(library, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) {
    int error = sent < 0 ? errno : EIO;
    throw MountFailure(error, std::string("cannot hand the channel to the file system: ") + std::strerror(error));
  }
}

bool sendStatus(int library, std::int32_t status) {
  ssize_t sent;
  do {
    sent = ::send(library, &status, sizeof status, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof status);
}

std::filesystem::path absoluteMountPoint(const std::filesystem::path& given) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(given, error);
  if (error) throw MountFailure(error.value(), "cannot resolve mount point " + given.string() + ": " + error.message());
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

} // namespace

MountProgram::MountProgram(MountEnvironment environment, xpc::Environment services, Timeouts timeouts)
    : environment_(std::move(environment)), services_(std::move(services)), timeouts_(timeouts), fskit_(services_),
      failureText_(environment_, services_) {}

void MountProgram::log(const std::string& line) const {
  if (!quiet_) mountLog().info("{}", line);
}

void MountProgram::interrupt(int signal) {
  std::lock_guard guard(interruptLock_);
  if (interruptedBy_ == 0) interruptedBy_ = signal;
  // Both ends see it closed: the module's waits fail, and so does the library's loop.
  if (handedChannel_) ::shutdown(handedChannel_.get(), SHUT_RDWR);
}

int MountProgram::interruptedBy() {
  std::lock_guard guard(interruptLock_);
  return interruptedBy_;
}

void MountProgram::throwIfInterrupted() {
  if (interruptedBy() != 0) throw MountFailure(EINTR, "interrupted");
}

int MountProgram::run(const MountCommand& command, int library, uid_t user, gid_t group) {
  quiet_ = command.quiet;
  Progress progress;
  int status = 0;
  try {
    mount(command, library, user, group, progress);
  } catch (const MountFailure& failure) {
    status = failure.errorNumber() > 0 ? failure.errorNumber() : EIO;
    // What failed after an interruption failed because of it.
    if (int signal = interruptedBy()) {
      status = EINTR;
      mountLog().error("Failed to mount {}: interrupted by SIG{}", command.mountPoint.string(),
                       sigabbrev_np(signal));
    } else {
      mountLog().error("Failed to mount {}: {}", command.mountPoint.string(), failure.what());
    }
  } catch (const std::exception& error) {
    // A connection that could not even be made, for one.
    status = EIO;
    mountLog().error("Failed to mount {}: {}", command.mountPoint.string(), error.what());
  }
  {
    std::lock_guard guard(interruptLock_);
    handedChannel_.reset();
  }
  if (!sendStatus(library, status) && status == 0) {
    int error = errno;
    // Nobody will serve the volume: take it down again.
    mountLog().error("Failed to report the mount of {} to the file system: {}", progress.mountPoint.string(),
                     std::strerror(error));
    status = EPIPE;
  }
  if (status != 0) undo(progress);
  else log("Mounted " + progress.mountPoint.string());
  return status;
}

void MountProgram::mount(const MountCommand& command, int library, uid_t user, gid_t group, Progress& progress) {
  progress.mountPoint = absoluteMountPoint(command.mountPoint);
  const std::filesystem::path& mountPoint = progress.mountPoint;

  if (mountPoint.parent_path() == environment_.volumesDirectory) {
    log("Create mount point " + mountPoint.string());
    auto daemon = ZVXPC::XPCClient::machService(kDaemonMachService, services_);
    Protocol::CreateMountPoint::Message message{ZVXPC::URL::fileURL(mountPoint.string()), user, group};
    request(*daemon, Protocol::CreateMountPoint::path, std::move(message), timeouts_.request, "zvdaemon",
            failureText_, [&](auto error) { return failureText_.mountPointRefused(error, mountPoint, user); });
  } else {
    // This program's group is not its user's: the kernel denies it a look at a volume
    // kept to its user (one mounted there already, or around it), which zvfskitd then names.
    struct stat info {};
    if (::stat(mountPoint.c_str(), &info) != 0) {
      int error = errno;
      if (error == ENOENT) {
        // A new name is made only inside this installation's volumes directory, which
        // another installation's example may not name.
        throw MountFailure(error, "mount point " + mountPoint.string() +
                                      " does not exist: create the directory first, or choose a new name inside " +
                                      environment_.volumesDirectory.string());
      }
      if (error != EACCES && error != EPERM) {
        throw MountFailure(error, "mount point " + mountPoint.string() + ": " + std::strerror(error));
      }
    } else if (!S_ISDIR(info.st_mode)) {
      throw MountFailure(ENOTDIR, "mount point " + mountPoint.string() + " is not a directory");
    }
  }

  throwIfInterrupted();
  const ZVXPC::UUID identifier = randomIdentifier();
  const std::string volume = identifier.uuidString();
  log("Activate device for volume " + volume);
  auto daemon = ZVXPC::XPCClient::machService(kDaemonMachService, services_);
  auto activated = request(*daemon, Protocol::ActivateDevice::path, Protocol::ActivateDevice::Message{identifier},
                           timeouts_.request, "zvdaemon", failureText_,
                           [&](auto error) { return failureText_.deviceRefused(error, volume); });
  if (!support::isLoopDeviceName(activated.bsdName)) {
    throw MountFailure(EIO, "zvdaemon answered an unexpected device \"" + activated.bsdName + "\"");
  }
  progress.device = activated.bsdName;

  // The FSKit daemon answers only once the module has the volume's channel: the answer is
  // awaited after "volume/mount", and a refusal before that is seen while the broker is asked.
  throwIfInterrupted();
  const std::string resource = "/dev/" + activated.bsdName;
  log("Mount " + resource + " on " + mountPoint.string());
  try {
    progress.mounting = fskit_.mount(kFileSystemType, resource, mountPoint, command.readOnly(),
                                     command.kernelMountOptions(), command.source());
  } catch (const std::exception& error) {
    throw MountFailure(ECONNREFUSED, failureText_.mountRefused(ECONNREFUSED, error.what(), resource, mountPoint));
  }
  auto discovered = discover(identifier, resource, mountPoint, *progress.mounting);
  if (discovered.endpoint.wrappedValue.type() != xpc::Type::endpoint) {
    throw MountFailure(EPROTO, "zvbroker answered no endpoint for volume " + volume);
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw MountFailure(errno, std::string("socketpair failed: ") + std::strerror(errno));
  }
  support::UniqueFd channel(pair[0]);
  Protocol::MountVolume::Message message{command.mountOptions(), {ZVXPC::FileDescriptor(pair[1])}};
  log("Hand volume " + volume + " its channel");
  auto volumeClient = ZVXPC::XPCClient::anonymous(discovered.endpoint.wrappedValue, services_);
  request(*volumeClient, Protocol::MountVolume::path, std::move(message), timeouts_.request, "volume " + volume,
          failureText_, [&](auto error) { return failureText_.channelRefused(error, volume); });

  // Kept until the mount is settled, so that an interruption can shut it; the volume
  // holds its other end by now, so its set-up fails at once rather than when it times out.
  {
    std::lock_guard guard(interruptLock_);
    handedChannel_ = std::move(channel);
    if (interruptedBy_ != 0) {
      ::shutdown(handedChannel_.get(), SHUT_RDWR);
      throw MountFailure(EINTR, "interrupted");
    }
  }
  sendChannel(library, handedChannel_.get());
  progress.channelSent = true;

  // The channel is kept here only to shut it: a file system that ends (or is ended)
  // while its volume is set up closes its end of the library socket, and the attempt
  // ends with it instead of waiting for the mount timeout.
  bool fileSystemEnded = false;
  // Without a bound of its own, only zvfskitd's answer ends the wait.
  const auto deadline = timeouts_.mount ? std::optional(std::chrono::steady_clock::now() + *timeouts_.mount)
                                        : std::nullopt;
  while (!progress.mounting->poll() && (!deadline || std::chrono::steady_clock::now() < *deadline)) {
    pollfd peer{library, POLLRDHUP, 0};
    if (!fileSystemEnded && ::poll(&peer, 1, 20) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      fileSystemEnded = true;
      std::lock_guard guard(interruptLock_);
      ::shutdown(handedChannel_.get(), SHUT_RDWR);
    } else if (fileSystemEnded) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto outcome = progress.mounting->wait(std::chrono::milliseconds(0));
  if (fileSystemEnded && interruptedBy() == 0) {
    throw MountFailure(EPIPE, "the file system ended before its volume was mounted");
  }
  if (outcome.status != 0) {
    throw MountFailure(static_cast<int>(outcome.status),
                       failureText_.mountRefused(static_cast<int>(outcome.status), outcome.reason, resource, mountPoint,
                                                 outcome.cause));
  }
  // Mounted: an interruption from here on no longer touches the volume.
  std::lock_guard guard(interruptLock_);
  if (interruptedBy_ != 0) throw MountFailure(EINTR, "interrupted");
  handedChannel_.reset();
}

Protocol::DiscoverVolume::Reply MountProgram::discover(const ZVXPC::UUID& identifier, const std::string& resource,
                                                      const std::filesystem::path& mountPoint,
                                                      FSKitClient::PendingReply& mounting) {
  // How soon a refusal of the FSKit daemon ends the wait for the broker.
  constexpr auto kRefusalCheck = std::chrono::milliseconds(20);
  const std::string volume = identifier.uuidString();
  auto refused = [&](const FSKitClient::Outcome& outcome) {
    return MountFailure(static_cast<int>(outcome.status),
                        failureText_.mountRefused(static_cast<int>(outcome.status), outcome.reason, resource,
                                                  mountPoint, outcome.cause));
  };

  auto broker = ZVXPC::XPCClient::machService(kBrokerMachService, services_);
  auto discovery = std::async(std::launch::async, [&] {
    return request(*broker, Protocol::DiscoverVolume::path, Protocol::DiscoverVolume::Message{identifier},
                   timeouts_.request, "zvbroker", failureText_,
                   [&](auto error) { return failureText_.volumeNotFound(error, volume, resource); });
  });
  // A daemon that refused the mount loads no module, so no volume will come to the broker.
  while (discovery.wait_for(kRefusalCheck) != std::future_status::ready) {
    if (auto early = mounting.poll(); early && early->status != 0) {
      broker->session()->cancel();
      discovery.wait();
      throw refused(*early);
    }
  }
  try {
    return discovery.get();
  } catch (const MountFailure&) {
    // The broker gave up; the FSKit daemon may know why by now.
    if (auto late = mounting.poll(); late && late->status != 0) throw refused(*late);
    throw;
  }
}

void MountProgram::undo(Progress& progress) {
  if (progress.mounting) {
    // The module may still be loading; its end decides what is left to undo.
    auto outcome = progress.mounting->wait(timeouts_.mount);
    if (outcome.status == 0) {
      // Unmounting deactivates the volume, and with it the device.
      log("Unmount " + progress.mountPoint.string());
      try {
        auto unmounted = fskit_.unmount(progress.mountPoint, true)->wait(timeouts_.request);
        if (unmounted.status != 0) {
          mountLog().error("Failed to unmount {}: {}", progress.mountPoint.string(), unmounted.reason);
        }
      } catch (const std::exception& error) {
        mountLog().error("Failed to unmount {}: {}", progress.mountPoint.string(), error.what());
      }
      return;
    }
  }
  if (!progress.device) return;
  log("Deactivate device " + *progress.device);
  try {
    auto daemon = ZVXPC::XPCClient::machService(kDaemonMachService, services_);
    const std::string device = *progress.device;
    request(*daemon, Protocol::DeactivateDevice::path, Protocol::DeactivateDevice::Message{device},
            timeouts_.request, "zvdaemon", failureText_,
            [&](auto) { return failureText_.deviceNotReturned(device); });
  } catch (const std::exception& failure) {
    mountLog().error("Failed to undo the mount of {}: {}", progress.mountPoint.string(), failure.what());
  }
}

} // namespace mountprogram
