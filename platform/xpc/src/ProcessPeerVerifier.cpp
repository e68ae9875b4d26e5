#include "xpc/ProcessPeerVerifier.h"

#include "Sha256.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace xpc {

namespace {

// The pid a pidfd refers to in our namespace; -1 once the process has exited.
std::optional<pid_t> pidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) {
      try {
        return static_cast<pid_t>(std::stol(line.substr(4)));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string target(4096, '\0');
  ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
  if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(size));
  return target;
}

} // namespace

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
  if (peer.pid <= 0) return refuse("sender credentials missing");
  if (peer.pidfd < 0) return refuse("sender process not pinned");
  if (pidOfPidfd(peer.pidfd) != peer.pid) return refuse("sender process has exited");

  const std::string proc = "/proc/" + std::to_string(peer.pid) + "/exe";
  std::optional<std::string> path = readLink(proc);
  if (!path) return refuse("executable cannot be read");
  verdict.executable = *path;
  if (path->ends_with(" (deleted)")) return refuse("executable was deleted or replaced");
  detail::UniqueFd running(::open(proc.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat runningInfo {}, installedInfo {};
  if (!running || ::fstat(running.get(), &runningInfo) != 0) return refuse("executable cannot be opened");
  // The process must still be the one that sent: then the pid was not reused meanwhile.
  if (pidOfPidfd(peer.pidfd) != peer.pid) return refuse("sender process has exited");

  if (!S_ISREG(runningInfo.st_mode)) return refuse("executable is not a regular file");
  if (runningInfo.st_uid != registry_.owner() || (runningInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("executable is not owned by uid " + std::to_string(registry_.owner()) + " or is writable by others");
  }
  if (::stat(path->c_str(), &installedInfo) != 0 || installedInfo.st_dev != runningInfo.st_dev ||
      installedInfo.st_ino != runningInfo.st_ino) {
    return refuse("executable is no longer installed at its path");
  }
  std::string reason;
  std::optional<RegisteredIdentity> entry = registry_.find(*path, reason);
  if (!entry) return refuse(reason);
  std::optional<std::string> digest = digestOf(running.get(), runningInfo);
  if (!digest) return refuse("executable cannot be read");
  if (*digest != entry->sha256) return refuse("executable changed since it was registered");
  verdict.identity = CodeIdentity{entry->teamIdentifier, entry->signingIdentifier, true};
  verdict.reason.clear();
  return verdict;
}

} // namespace xpc
