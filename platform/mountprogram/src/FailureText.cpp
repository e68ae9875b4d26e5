#include "mountprogram/FailureText.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/XPCClient.h"

#include "concurrency/CancellationError.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

namespace mountprogram {

namespace {

namespace Protocol = ZVXPC::XPCProtocol;

constexpr std::string_view kNotRunning = "the services are not running (run orvelfs-setup)";

std::string seeLog() { return fmt::format("see {}", FailureText::kServiceLog); }

std::string seconds(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

} // namespace

std::string FailureText::unanswered(std::string_view service, const std::exception_ptr& failure,
                                    std::chrono::milliseconds timeout) {
  using ConnectionError = ZVXPC::XPCClient::ConnectionError;
  try {
    std::rethrow_exception(failure);
  } catch (const concurrency::CancellationError&) {
    return fmt::format("{} did not answer within {}; {}", service, seconds(timeout), seeLog());
  } catch (const ConnectionError& error) {
    switch (error) {
    case ConnectionError::invalidConnection:
      // No listening socket, or nobody behind it: zvlaunchd is not running.
      return fmt::format("{} cannot be reached: {}", service, kNotRunning);
    case ConnectionError::interruptedConnection:
    case ConnectionError::imminentTermination:
      return fmt::format("{} ended before it answered; {}", service, seeLog());
    case ConnectionError::unsatisfiedPeerCodeSigningRequirement:
      return fmt::format("{} is not the installed program (run orvelfs-setup)", service);
    case ConnectionError::unknown: break;
    }
    return fmt::format("the connection to {} failed; {}", service, seeLog());
  } catch (...) {
    return fmt::format("{} gave an answer this program cannot read ({}); {}", service, ZVXPC::describe(failure),
                       seeLog());
  }
}

std::string FailureText::mountPointRefused(Protocol::CreateMountPoint::Error error,
                                           const std::filesystem::path& mountPoint, uid_t user) {
  const std::string path = mountPoint.string();
  if (error == Protocol::CreateMountPoint::Error::unsupportedMountPoint) {
    return fmt::format("zvdaemon cannot make {} a mount point: it takes a plain name directly inside {}", path,
                       mountPoint.parent_path().string());
  }
  // The daemon refuses what is there already; what is there says why.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    struct stat parent {};
    if (!S_ISDIR(existing.st_mode)) {
      return fmt::format("{} exists and is not a directory: remove it or choose another mount point", path);
    }
    if (::stat(mountPoint.parent_path().c_str(), &parent) == 0 && parent.st_dev != existing.st_dev) {
      return fmt::format("{} is already mounted: unmount it first or choose another mount point", path);
    }
    if (existing.st_uid != user) {
      return fmt::format("{} already exists and belongs to user {}: choose another mount point", path,
                         existing.st_uid);
    }
  }
  return fmt::format("zvdaemon could not create the mount point {}; {}", path, seeLog());
}

std::string FailureText::deviceRefused(Protocol::ActivateDevice::Error error, std::string_view volume) {
  if (error == Protocol::ActivateDevice::Error::attachingDiskImageFailed) {
    return fmt::format("zvdaemon could not attach a disk image for volume {}: too many volumes, or no loop device "
                       "is free (losetup -f); {}",
                       volume, seeLog());
  }
  return fmt::format("zvdaemon could not write the identifier of volume {} to its device; {}", volume, seeLog());
}

std::string FailureText::volumeNotFound(Protocol::DiscoverVolume::Error, std::string_view volume,
                                        std::string_view device) {
  return fmt::format("the file-system module did not announce volume {} on {} in time; {}", volume, device,
                     seeLog());
}

std::string FailureText::channelRefused(Protocol::MountVolume::Error, std::string_view volume) {
  return fmt::format("volume {} refused the channel to the file system; {}", volume, seeLog());
}

std::string FailureText::mountRefused(int status, std::string_view reason, std::string_view resource,
                                      const std::filesystem::path& mountPoint, std::string_view cause) {
  const std::string path = mountPoint.string();
  // The request never reached the daemon.
  if (status == ECONNREFUSED) return fmt::format("zvfskitd cannot be reached: {}", kNotRunning);
  if (reason.empty()) reason = "no reason given";
  if (cause == "volume") return std::string(reason);
  std::string_view hint;
  switch (status) {
  case EBUSY: hint = "unmount it first or choose another mount point"; break;
  case EPERM:
  case EACCES: hint = "mount on a directory of your own, or on a new name inside /Volumes"; break;
  case ENOENT: hint = "create the directory first"; break;
  case ELOOP: hint = "give the mount point's real path"; break;
  default: return fmt::format("zvfskitd could not mount {} on {}: {}; {}", resource, path, reason, seeLog());
  }
  return fmt::format("zvfskitd refused to mount on {}: {}; {}", path, reason, hint);
}

} // namespace mountprogram
