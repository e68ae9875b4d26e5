/*
 * Turns error codes, exceptions and daemon replies into one-line messages that tell the person
 * mounting what went wrong and, where possible, what to do next. The constructor copies the paths
 * it needs and tests once whether the log can be read. Each public method then builds its text
 * from those fields and its arguments. mountPointRefused() is the exception, since it also looks
 * at the file system to find the reason. logHint() and whereServicesWereSought() supply the
 * endings that several messages share.
 */
#include "mountprogram/FailureText.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/XPCClient.h"

#include "concurrency/CancellationError.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mountprogram {

namespace {

namespace Protocol = ZVXPC::XPCProtocol;

constexpr std::string_view kNotRunning = "the services are not running (run orvelfs-setup)";

// Whole seconds read as such and anything else stays in milliseconds: 30000 gives "30 s", while
// 1500 gives "1500 ms".
std::string seconds(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

} // namespace

// MountEnvironment::load() sets `file` only after it has read a configuration file, so an empty
// one means the built-in directories are in use.
FailureText::FailureText(const MountEnvironment& environment, const xpc::Environment& services)
    : installation_(environment.installation),
      volumesDirectory_(environment.volumesDirectory),
      machServiceDirectory_(services.machServiceDirectory),
      serviceLog_(environment.serviceLog),
      rootsAreDefaults_(environment.file.empty()),
      // The real ids: whether the person who mounts may read it, not this program's group.
      logReadable_(::access(environment.serviceLog.c_str(), R_OK) == 0) {}

// The text starts with its own separator and is empty when the log cannot be read, so callers
// append it directly without a test.
std::string FailureText::logHint() const {
  return logReadable_ ? fmt::format("; see {}", serviceLog_.string()) : std::string();
}

std::string FailureText::whereServicesWereSought() const {
  // A private installation whose Environment.json is missing or misplaced looks in the
  // default place; say so, or its owner starts the services again to no avail.
  const std::string defaults = rootsAreDefaults_ ? " (the default: no Environment.json in its bundle names others)" : "";
  if (installation_.empty()) {
    return fmt::format("this mount program looks for them in {}{}", machServiceDirectory_.string(), defaults);
  }
  return fmt::format("the mount program of {} looks for them in {}{}", installation_.string(),
                     machServiceDirectory_.string(), defaults);
}

// The exception is rethrown here so that the catch clauses can sort it by type. A cancellation is
// read as the deadline having passed, which is why `timeout` must be the bound the request was
// given. Anything that is neither a cancellation nor a ConnectionError counts as an unreadable
// answer.
std::string FailureText::unanswered(std::string_view service, const std::exception_ptr& failure,
                                    std::chrono::milliseconds timeout) const {
  using ConnectionError = ZVXPC::XPCClient::ConnectionError;
  try {
    std::rethrow_exception(failure);
  } catch (const concurrency::CancellationError&) {
    return fmt::format("{} did not answer within {}{}", service, seconds(timeout), logHint());
  } catch (const ConnectionError& error) {
    switch (error) {
    case ConnectionError::invalidConnection:
      // No listening socket, or nobody behind it: zvlaunchd is not running.
      return fmt::format("{} cannot be reached: {}; {}", service, kNotRunning, whereServicesWereSought());
    case ConnectionError::interruptedConnection:
    case ConnectionError::imminentTermination:
      return fmt::format("{} ended before it answered{}", service, logHint());
    case ConnectionError::unsatisfiedPeerCodeSigningRequirement:
      return fmt::format("{} is not the installed program (run orvelfs-setup); {}", service,
                         whereServicesWereSought());
    // Breaks out to the general text after the switch, which also covers a value that no case
    // names.
    case ConnectionError::unknown: break;
    }
    return fmt::format("the connection to {} failed{}", service, logHint());
  } catch (...) {
    return fmt::format("{} gave an answer this program cannot read ({}){}", service, ZVXPC::describe(failure),
                       logHint());
  }
}

// The daemon's error says little about an existing name, so the path is examined again after the
// refusal. The order of the tests matters: the file type comes first, then whether something is
// mounted there, then the owner. The state may have changed since the daemon looked, so the text
// describes what is there now.
std::string FailureText::mountPointRefused(Protocol::CreateMountPoint::Error error,
                                           const std::filesystem::path& mountPoint, uid_t user) const {
  const std::string path = mountPoint.string();
  if (error == Protocol::CreateMountPoint::Error::unsupportedMountPoint) {
    return fmt::format("zvdaemon cannot make {} a mount point: it takes a plain name directly inside {}", path,
                       mountPoint.parent_path().string());
  }
  // The daemon refuses what is there already; what is there says why.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) {
    // The volumes directory is open to all: only a volume kept to its user denies a look.
    if (errno == EACCES) return fmt::format("{} is already mounted: unmount it first or choose another mount point", path);
    return fmt::format("zvdaemon could not create the mount point {}{}", path, logHint());
  }
  struct stat parent {};
  // lstat() does not follow links, so a symbolic link to a directory also ends here.
  if (!S_ISDIR(existing.st_mode)) {
    return fmt::format("{} exists and is not a directory: remove it or choose another mount point", path);
  }
  // A directory on another device than its parent is the root of a mounted file system. If the
  // parent cannot be examined, this test is skipped and the owner decides the text.
  if (::stat(mountPoint.parent_path().c_str(), &parent) == 0 && parent.st_dev != existing.st_dev) {
    return fmt::format("{} is already mounted: unmount it first or choose another mount point", path);
  }
  if (existing.st_uid != user) {
    return fmt::format("{} already exists and belongs to user {}: choose another mount point", path, existing.st_uid);
  }
  return fmt::format("{} already exists, and a mount point inside {} must be a new name: remove it or choose "
                     "another name",
                     path, mountPoint.parent_path().string());
}

// Only a failed attachment has its own text; every other error is reported as a failure to write
// the identifier.
std::string FailureText::deviceRefused(Protocol::ActivateDevice::Error error, std::string_view volume) const {
  if (error == Protocol::ActivateDevice::Error::attachingDiskImageFailed) {
    return fmt::format("zvdaemon could not attach a disk image for volume {}: too many volumes, or no loop device "
                       "is free (losetup -f){}",
                       volume, logHint());
  }
  return fmt::format("zvdaemon could not write the identifier of volume {} to its device{}", volume, logHint());
}

// The error value is ignored because every kind gets the same text.
std::string FailureText::volumeNotFound(Protocol::DiscoverVolume::Error, std::string_view volume,
                                        std::string_view device) const {
  return fmt::format("the file-system module did not announce volume {} on {} in time{}", volume, device,
                     logHint());
}

std::string FailureText::channelRefused(Protocol::MountVolume::Error, std::string_view volume) const {
  return fmt::format("volume {} refused the channel to the file system{}", volume, logHint());
}

std::string FailureText::deviceNotReturned(std::string_view device) const {
  return fmt::format("zvdaemon could not give back device {}{}", device, logHint());
}

// Chooses between three forms: the bare reason, a refusal with advice, or a general failure with
// the log hint. ECONNREFUSED is handled before them and leaves `reason` unused.
std::string FailureText::mountRefused(int status, std::string_view reason, std::string_view resource,
                                      const std::filesystem::path& mountPoint, std::string_view cause) const {
  const std::string path = mountPoint.string();
  // The request never reached the daemon.
  if (status == ECONNREFUSED) return fmt::format("zvfskitd cannot be reached: {}; {}", kNotRunning, whereServicesWereSought());
  // Filled in before the cause is tested, so that a failure caused by the volume never gives an
  // empty message.
  if (reason.empty()) reason = "no reason given";
  // The reason stands alone here, because wording it as a refusal by zvfskitd would name the wrong
  // side.
  if (cause == "volume") return std::string(reason);
  std::string hint;
  // Statuses with a case are ones the user can act on. EBUSY, for example, gives "zvfskitd refused
  // to mount on PATH: REASON; unmount it first or choose another mount point".
  switch (status) {
  case EBUSY: hint = "unmount it first or choose another mount point"; break;
  case EPERM:
  case EACCES:
    hint = fmt::format("mount on a directory of your own, or on a new name inside {}", volumesDirectory_.string());
    break;
  case ENOENT: hint = "create the directory first"; break;
  case ELOOP: hint = "give the mount point's real path"; break;
  case EXDEV: hint = "choose a mount point outside it"; break;
  default: return fmt::format("zvfskitd could not mount {} on {}: {}{}", resource, path, reason, logHint());
  }
  return fmt::format("zvfskitd refused to mount on {}: {}; {}", path, reason, hint);
}

} // namespace mountprogram
