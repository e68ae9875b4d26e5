/*
 * Starts each named XPC service once and hands out connections to it over a rendezvous socket kept
 * from the start. A connection is made by creating a fresh socket pair, sending one end to the
 * service and returning the other to the caller. The running instances sit in one map guarded by
 * the launcher's mutex, which connect holds for its whole run, spawn included. The reactor watches
 * each process it has a pidfd for and calls reap on exit, which takes the same mutex to drop the
 * entry.
 */
#include "ServiceLauncher.h"

#include "support/Immortal.h"
#include "PacketSocket.h"
#include "Reactor.h"
#include "WireFormat.h"

#include "ObjectImpl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace xpc::detail {

namespace {

std::filesystem::path serviceDirectory(const Environment& environment) {
  if (!environment.xpcServiceDirectory.empty()) return environment.xpcServiceDirectory;
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return self.parent_path() / "XPCServices";
}

// The name becomes one path component below the service directory. A slash, as in "../tool", would
// leave that directory, and a NUL would cut the path short once it is passed as a C string.
bool isServiceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Hands `socket` to the service as one end of a new connection.
int handOver(int rendezvous, UniqueFd socket) {
  auto impl = std::make_shared<ObjectImpl>(Type::fd);
  impl->fd = std::move(socket);
  Object body(std::move(impl));
  // The frame only borrows the descriptor, so body has to outlive sendPacket; leaving the function
  // then closes our copy of the service's end.
  EncodedFrame frame = encodeFrame(FrameKind::connect, 0, &body);
  return sendPacket(rendezvous, frame);
}

} // namespace

ServiceLauncher& ServiceLauncher::shared() {
  static support::Immortal<ServiceLauncher> launcher;
  return launcher.get();
}

UniqueFd ServiceLauncher::connect(const std::string& name, const Environment& environment, std::string& error) {
  if (!isServiceName(name)) {
    error = "invalid XPC service name";
    return {};
  }
  std::lock_guard lock(mutex_);
  // The map may still list a process that has just died. The first pass then fails and erases the
  // entry, and the second spawns a replacement; if that fails too, the caller gets the last error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = instances_.find(name);
    if (found == instances_.end()) {
      if (!spawn(name, environment, error)) return {};
      found = instances_.find(name);
    }
    auto [ours, theirs] = makePacketSocketPair();
    int result = handOver(found->second.rendezvous.get(), std::move(theirs));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    if (result == 0) return std::move(ours);
    error = std::string("cannot reach the service: ") + std::strerror(result);
    // EAGAIN means the socket cannot take the frame now, not that the service has gone, so the
    // instance stays in the map.
    if (result == EAGAIN) return {};
    // The instance has gone; start a new one once.
    Reactor::shared().remove(found->second.watch, found->second.pidfd.get());
    instances_.erase(found);
  }
  return {};
}

// Runs with mutex_ held by connect, and on success leaves an entry for name in instances_.
bool ServiceLauncher::spawn(const std::string& name, const Environment& environment, std::string& error) {
  std::filesystem::path executable = serviceDirectory(environment) / name;
  if (::access(executable.c_str(), X_OK) != 0) {
    error = "no XPC service executable at " + executable.string();
    return false;
  }
  auto [ours, theirs] = makePacketSocketPair();
  // The service's end must not already sit at descriptor 3, or dup2 would keep close-on-exec.
  UniqueFd childEnd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
  if (!childEnd) {
    error = std::string("cannot prepare the service socket: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childEnd.get(), 3);
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (result != 0) {
    error = "cannot start " + program + ": " + std::strerror(result);
    return false;
  }
  Instance instance;
  instance.pid = pid;
  instance.rendezvous = std::move(ours);
  instance.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (instance.pidfd) {
    ::fcntl(instance.pidfd.get(), F_SETFD, FD_CLOEXEC);
    // A pidfd turns readable when its process exits. The lambda copies name and pid because the
    // map entry may be gone or replaced by then. A service that exits at once cannot be missed:
    // reap waits for the mutex until the entry below is in place.
    instance.watch = Reactor::shared().add(instance.pidfd.get(), [this, name, pid](std::uint32_t) { reap(name, pid); });
    Reactor::shared().arm(instance.watch, instance.pidfd.get(), EPOLLIN);
  }
  instances_.insert_or_assign(name, std::move(instance));
  return true;
}

void ServiceLauncher::reap(const std::string& name, pid_t pid) {
  ::waitpid(pid, nullptr, WNOHANG);
  std::lock_guard lock(mutex_);
  auto found = instances_.find(name);
  // Compares the pid because connect may already have started a successor under the same name,
  // which a late exit notice for the old process must not remove.
  if (found != instances_.end() && found->second.pid == pid) {
    Reactor::shared().remove(found->second.watch, found->second.pidfd.get());
    instances_.erase(found);
  }
}

} // namespace xpc::detail
