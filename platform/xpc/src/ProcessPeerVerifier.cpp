#include "xpc/ProcessPeerVerifier.h"

#include "Sha256.h"

#include "privileged/PathWalk.h"
#include "privileged/ProcessFacts.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace xpc {

ProcessPeerVerifier::ProcessPeerVerifier(IdentityRegistry registry) : registry_(std::move(registry)) {}

std::optional<std::string> ProcessPeerVerifier::digestOf(int fd, const struct stat& info) const {
  auto nanoseconds = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
  };
  FileVersion version{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
  {
    std::lock_guard lock(mutex_);
    if (auto found = digests_.find(version); found != digests_.end()) return found->second;
  }
  std::optional<std::string> digest = detail::sha256OfFile(fd);
  // Only a file that stayed the same while it was read may be remembered.
  struct stat after {};
  if (digest && ::fstat(fd, &after) == 0 && after.st_size == info.st_size &&
      nanoseconds(after.st_mtim) == version.modified && nanoseconds(after.st_ctim) == version.changed) {
    std::lock_guard lock(mutex_);
    digests_.insert_or_assign(version, *digest);
  }
  return digest;
}

PeerVerdict ProcessPeerVerifier::identify(const PeerProcess& peer) const {
  PeerVerdict verdict;
  auto refuse = [&](std::string reason) {
    verdict.identity.reset();
    verdict.reason = std::move(reason);
    return verdict;
  };
  if (peer.pid <= 0 || peer.gid == static_cast<gid_t>(-1)) return refuse("peer credentials missing");
  if (peer.pidfd < 0) return refuse("peer process not pinned");
  // Every fact comes from the pidfd or this process's own procfs: nothing a user mounted
  // over /proc/<pid> is read, or waited on.
  if (!privileged::ProcessFacts::alive(peer.pidfd)) return refuse("peer process has exited");
  std::optional<std::string> path = privileged::ProcessFacts::executablePath(peer.pid, peer.pidfd);
  if (path) verdict.executable = *path;

  // Who the peer is: the group it ran with when it connected. Only a registered executable,
  // set-group-ID to its identity's group, gives a process that group.
  std::string reason;
  bool unavailable = false;
  std::optional<RegisteredIdentity> entry = registry_.findByGroup(peer.gid, reason, &unavailable);
  if (!entry) {
    // Our failure, not the peer's: it is not told it is untrusted.
    verdict.failedHere = unavailable;
    return refuse("connected with effective group " + std::to_string(peer.gid) + ": " + reason);
  }

  // And it must still run that executable, unchanged, as installed.
  if (!path) return refuse("executable cannot be read");
  if (path->ends_with(" (deleted)")) return refuse("executable was deleted or replaced");
  if (std::filesystem::path(*path) != entry->executable) {
    return refuse("runs " + *path + ", not " + entry->executable.string() + " of group " + std::to_string(peer.gid));
  }
  support::UniqueFd running = privileged::ProcessFacts::openExecutable(peer.pid, peer.pidfd);
  struct stat runningInfo {}, installedInfo {};
  if (!running || ::fstat(running.get(), &runningInfo) != 0) return refuse("executable cannot be opened");
  // A process that entered the group through the set-group-ID bit keeps another real group;
  // one whose real group is the identity's did not start in secure-execution mode.
  std::optional<privileged::ProcessCredentials> credentials =
      privileged::ProcessFacts::credentials(peer.pid, peer.pidfd);
  if (!credentials) return refuse("process status cannot be read");
  if (credentials->realGroup == entry->group)
    return refuse("real group is the identity's group " + std::to_string(entry->group));

  if (!S_ISREG(runningInfo.st_mode)) return refuse("executable is not a regular file");
  if (runningInfo.st_uid != registry_.owner() || (runningInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (runningInfo.st_mode & S_ISGID) == 0 || runningInfo.st_gid != entry->group) {
    return refuse("executable is not owned by uid " + std::to_string(registry_.owner()) +
                  ", writable by nobody else and set-group-ID to group " + std::to_string(entry->group));
  }
  // The installed file, reached without following a link or looking inside a user's volume.
  support::UniqueFd installed;
  try {
    installed = privileged::PathWalk::open(path->c_str(), O_PATH);
  } catch (const std::system_error&) {
  }
  if (!installed || ::fstat(installed.get(), &installedInfo) != 0 || installedInfo.st_dev != runningInfo.st_dev ||
      installedInfo.st_ino != runningInfo.st_ino) {
    return refuse("executable is no longer installed at its path");
  }
  std::optional<std::string> digest = digestOf(running.get(), runningInfo);
  if (!digest) return refuse("executable cannot be read");
  if (*digest != entry->sha256) return refuse("executable changed since it was registered");
  verdict.identity = CodeIdentity{entry->teamIdentifier, entry->signingIdentifier, true};
  verdict.reason.clear();
  return verdict;
}

} // namespace xpc
