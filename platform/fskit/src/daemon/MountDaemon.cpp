#include "MountDaemon.h"

#include "CallerCheck.h"
#include "ModuleProcess.h"
#include "MountRefusal.h"

#include "diskarbitration/Disk.h"

#include "log/Logger.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace fskit {

namespace {

const oslog::Logger& log() {
  static const oslog::Logger logger(std::string(oslog::kSubsystem), "fskitd");
  return logger;
}

std::string stringField(const xpc::Object& request, std::string_view key) {
  auto value = request.get(key);
  if (!value || value->type() != xpc::Type::string)
    throw MountRefusal(EINVAL, fmt::format("The request has no text \"{}\"", key));
  return std::string(value->stringValue());
}

// Absent is false.
bool flagField(const xpc::Object& request, std::string_view key) {
  auto value = request.get(key);
  if (!value) return false;
  if (value->type() != xpc::Type::boolean)
    throw MountRefusal(EINVAL, fmt::format("The request's \"{}\" is not a bool", key));
  return value->boolValue();
}

// Unmounts through the parent directory opened without following links, from
// a thread with a working directory of its own, so that a link put in the
// path since the mount cannot turn the unmount onto another mount.
int unmountAt(const std::string& mountPoint, int flags) {
  int result = 0;
  std::thread([&] {
    std::filesystem::path path(mountPoint);
    support::UniqueFd parent = CallerCheck::openWithoutLinks(path.parent_path().string(), O_PATH | O_DIRECTORY);
    if (!parent) {
      result = errno;
      return;
    }
    if (::unshare(CLONE_FS) != 0 || ::fchdir(parent.get()) != 0 ||
        ::umount2(path.filename().c_str(), flags | UMOUNT_NOFOLLOW) != 0)
      result = errno;
  }).join();
  return result;
}

// Whatever a module that failed or was killed left mounted: the mount point
// was no mount when the module was started.
void detachLeftover(const std::string& mountPoint) {
  if (!diskarbitration::isMountPoint(mountPoint, "/proc/self/mountinfo")) return;
  if (int error = unmountAt(mountPoint, MNT_DETACH); error != 0)
    log().error("Cannot detach what is left mounted on {}: {}", mountPoint, std::strerror(error));
}

} // namespace

MountDaemon::MountDaemon(Configuration configuration) : configuration_(std::move(configuration)) {}

MountDaemon::~MountDaemon() {
  if (listener_) listener_->cancel();
}

void MountDaemon::listen() {
  std::weak_ptr<MountDaemon> weak = weak_from_this();
  listener_ = xpc::Connection::machServiceListener(kMachService, configuration_.environment);
  listener_->setEventHandler([weak](const xpc::Object& event) {
    auto peer = event.connectionValue();
    if (!peer) return;
    std::optional<Caller> identified = Caller::of(peer->peerProcess());
    if (!identified) {
      log().error("Refused a connection whose process cannot be identified");
      peer->cancel();
      return;
    }
    Caller caller = *identified;
    peer->setEventHandler([weak, caller](const xpc::Object& message) {
      auto reply = xpc::Object::createReply(message);
      auto connection = message.remoteConnection();
      auto self = weak.lock();
      if (!reply || !connection || !self) return;
      // A mount waits for its module: never on the connection's queue.
      std::thread([self, message, reply = *reply, connection = *connection, caller]() mutable {
        auto [status, reason] = self->handle(message, caller);
        reply.set("status", xpc::Object::int64(status));
        reply.set("reason", xpc::Object::string(reason));
        connection.sendMessage(reply);
        connection.cancel();
      }).detach();
    });
    peer->activate();
  });
  listener_->activate();
}

std::pair<int, std::string> MountDaemon::handle(const xpc::Object& request, const Caller& caller) {
  try {
    if (request.type() != xpc::Type::dictionary) throw MountRefusal(EINVAL, "The request is not a dictionary");
    std::string operation = stringField(request, "operation");
    if (operation == "mount") return mount(request, caller);
    if (operation == "unmount") return unmount(request, caller);
    throw MountRefusal(ENOTSUP, fmt::format("Unknown operation \"{}\"", operation));
  } catch (const MountRefusal& refusal) {
    log().error("Refused a request of user {}: {}", caller.uid, refusal.what());
    return {refusal.code(), refusal.what()};
  } catch (const std::exception& error) {
    // Details stay in the log; the caller learns only that it failed here.
    log().error("A request of user {} failed: {}", caller.uid, error.what());
    return {EIO, "fskitd could not carry out the request"};
  }
}

std::pair<int, std::string> MountDaemon::mount(const xpc::Object& request, const Caller& caller) {
  std::string type = stringField(request, "type");
  std::string resource = stringField(request, "resource");
  std::string requestedMountPoint = stringField(request, "mountPoint");
  bool readOnly = flagField(request, "readOnly");
  auto module = configuration_.modules.find(type);
  if (module == configuration_.modules.end())
    throw MountRefusal(ENODEV, fmt::format("Unknown file-system type \"{}\"", type));
  CallerCheck::resource(resource, caller);
  std::string mountPoint = CallerCheck::mountPoint(requestedMountPoint, caller);
  reserve(mountPoint, resource, caller.uid);

  std::vector<std::string> arguments{module->second.string(),
                                     "mount",
                                     "--mach-services",
                                     configuration_.machServiceDirectory.string(),
                                     "--identities",
                                     configuration_.identityRegistry.string(),
                                     "--user",
                                     std::to_string(caller.uid),
                                     "--group",
                                     std::to_string(caller.gid)};
  if (readOnly) arguments.emplace_back("--read-only");
  // After "--" nothing the caller named can pass for an option.
  for (const char* argument : {"--status-fd", "3", "--"})
    arguments.emplace_back(argument);
  arguments.push_back(resource);
  arguments.push_back(mountPoint);

  std::unique_ptr<ModuleProcess> process;
  try {
    process = ModuleProcess::start(arguments);
  } catch (const std::exception& error) {
    forget(mountPoint);
    log().error("Cannot start {}: {}", module->second.string(), error.what());
    return {EIO, fmt::format("Cannot start the module of type \"{}\"", type)};
  }
  log().info("Started module {} (pid {}) to mount {} on {} for user {}", type, process->pid(), resource, mountPoint,
             caller.uid);
  ModuleProcess::Status status = process->awaitStatus(configuration_.mountTimeout);
  bool mounted = status.kind == ModuleProcess::Status::Kind::reported && status.value == 0;
  // A path changed since the check took the mount elsewhere; the module ends it there.
  bool moved = mounted && !diskarbitration::isMountPoint(mountPoint, "/proc/self/mountinfo");
  if (moved) {
    mounted = false;
    process->terminate();
    if (!process->awaitExit(configuration_.mountTimeout)) process->kill();
  }
  if (mounted) {
    std::lock_guard guard(lock_);
    mounts_[mountPoint].module = process->pid();
  } else if (status.kind != ModuleProcess::Status::Kind::reported) {
    process->kill();
  }

  // The reaper owns the process from here; a mount is forgotten when its module ends.
  std::shared_ptr<MountDaemon> self = shared_from_this();
  pid_t pid = process->pid();
  std::thread reaper([self, process = std::move(process), mountPoint, mounted, type]() mutable {
    std::string end = process->wait();
    log().info("Module {} (pid {}) for {} {}", type, process->pid(), mountPoint, end);
    if (mounted) self->forget(mountPoint);
  });

  if (mounted) {
    reaper.detach();
    log().info("Mounted {} on {} for user {}", resource, mountPoint, caller.uid);
    return {0, ""};
  }
  std::string reason;
  int code = EIO;
  switch (status.kind) {
  case ModuleProcess::Status::Kind::reported:
    code = status.value > 0 && status.value < 4096 ? status.value : EIO;
    reason = fmt::format("Mounting {} on {} failed: {}", resource, mountPoint, std::strerror(code));
    if (moved) {
      code = ESTALE;
      reason = fmt::format("Mount point {} changed while it was being mounted", mountPoint);
    }
    break;
  case ModuleProcess::Status::Kind::ended:
    reason = fmt::format("The module of type \"{}\" ended without reporting its mount", type);
    break;
  case ModuleProcess::Status::Kind::timedOut:
    code = ETIMEDOUT;
    reason = fmt::format("The module of type \"{}\" did not report its mount within {} ms and was killed", type,
                         configuration_.mountTimeout.count());
    break;
  }
  if (status.kind == ModuleProcess::Status::Kind::reported) {
    // The module undid its mount itself and is ending.
    reaper.detach();
  } else {
    // Killed: gone before what it may have left mounted is detached.
    reaper.join();
    detachLeftover(mountPoint);
  }
  forget(mountPoint);
  log().error("Module {} (pid {}): {}", type, pid, reason);
  return {code, reason};
}

std::pair<int, std::string> MountDaemon::unmount(const xpc::Object& request, const Caller& caller) {
  std::string requested = stringField(request, "mountPoint");
  bool force = flagField(request, "force");
  if (!requested.starts_with('/'))
    throw MountRefusal(EINVAL, fmt::format("Mount point {} is not an absolute path", requested));
  std::string mountPoint = std::filesystem::path(requested).lexically_normal().string();
  if (mountPoint.size() > 1 && mountPoint.ends_with('/')) mountPoint.pop_back();
  {
    std::lock_guard guard(lock_);
    auto found = mounts_.find(mountPoint);
    if (found == mounts_.end())
      throw MountRefusal(EINVAL, fmt::format("{} is not a mount made by fskitd", mountPoint));
    if (found->second.module < 0) throw MountRefusal(EBUSY, fmt::format("{} is still being mounted", mountPoint));
    if (!caller.isRoot() && found->second.owner != caller.uid)
      throw MountRefusal(EPERM, fmt::format("{} is not mounted for user {}", mountPoint, caller.uid));
  }
  if (int error = unmountAt(mountPoint, force ? MNT_FORCE : 0); error != 0)
    return {error, fmt::format("Cannot unmount {}: {}", mountPoint, std::strerror(error))};
  log().info("Unmounted {} for user {}", mountPoint, caller.uid);
  return {0, ""};
}

void MountDaemon::reserve(const std::string& mountPoint, const std::string& resource, uid_t owner) {
  std::lock_guard guard(lock_);
  if (mounts_.contains(mountPoint)) throw MountRefusal(EBUSY, fmt::format("{} is already mounted", mountPoint));
  for (const auto& [point, mount] : mounts_) {
    if (mount.resource == resource)
      throw MountRefusal(EBUSY, fmt::format("{} is already mounted on {}", resource, point));
  }
  mounts_.emplace(mountPoint, Mount{resource, owner});
}

void MountDaemon::forget(const std::string& mountPoint) {
  std::lock_guard guard(lock_);
  mounts_.erase(mountPoint);
}

} // namespace fskit
