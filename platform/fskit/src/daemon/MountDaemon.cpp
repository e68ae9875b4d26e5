#include "MountDaemon.h"

#include "CallerCheck.h"
#include "ModuleProcess.h"
#include "MountRefusal.h"

#include "fskit/kernel/MountTable.h"

#include "log/Logger.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string_view>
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

// The module's options for the kernel mount's options the request names, in
// order (a later one overrides an earlier). None is accepted and ignored.
std::vector<std::string> moduleMountOptions(const xpc::Object& request, bool& readOnly) {
  auto value = request.get("options");
  if (!value) return {};
  if (value->type() != xpc::Type::array) throw MountRefusal(EINVAL, "The request's \"options\" is not a list");
  bool noExec = false, sync = false, dirSync = false, allowOther = false;
  std::string accessTimes = "relative";
  for (std::size_t i = 0; i < value->count(); ++i) {
    auto item = value->at(i);
    if (!item || item->type() != xpc::Type::string) throw MountRefusal(EINVAL, "A mount option is not text");
    std::string option(item->stringValue());
    if (option == "nosuid" || option == "nodev") continue; // always so
    if (option == "suid" || option == "dev")
      throw MountRefusal(EINVAL, fmt::format("Mount option \"{}\" is not supported: a volume never carries "
                                             "set-user-ID or device powers",
                                             option));
    if (option == "ro" || option == "rdonly") readOnly = true;
    else if (option == "rw" || option == "noro") readOnly = false;
    else if (option == "noexec" || option == "exec") noExec = option == "noexec";
    else if (option == "sync" || option == "async") sync = option == "sync";
    else if (option == "dirsync") dirSync = true;
    else if (option == "allow_other") allowOther = true;
    else if (option == "noatime") accessTimes = "none";
    else if (option == "strictatime") accessTimes = "strict";
    else if (option == "relatime" || option == "atime") accessTimes = "relative";
    else throw MountRefusal(EINVAL, fmt::format("Mount option \"{}\" is not supported", option));
  }
  std::vector<std::string> arguments{"--access-times", accessTimes};
  if (noExec) arguments.emplace_back("--noexec");
  if (sync) arguments.emplace_back("--sync");
  if (dirSync) arguments.emplace_back("--dirsync");
  if (allowOther) arguments.emplace_back("--allow-other");
  return arguments;
}

// Whatever a module that failed or was killed left on the checked directory:
// it was no mount point when the module was started.
void detachLeftover(const CheckedMountPoint& point) {
  for (const auto& entry : kernel::MountTable::entries()) {
    if (entry.parent != point.parentMount || entry.mountPoint != point.path || !entry.type.starts_with("fuse"))
      continue;
    if (int error = kernel::MountTable::unmount(entry.identity(), MNT_DETACH); error != 0 && error != ENOENT)
      log().error("Cannot detach what is left mounted on {}: {}", point.path, std::strerror(error));
  }
}

// The mount's owner as the kernel recorded it ("user_id=N").
std::optional<uid_t> ownerOf(const kernel::MountTable::Entry& entry) {
  std::string_view options = entry.superOptions;
  while (!options.empty()) {
    std::string_view option = options.substr(0, options.find(','));
    options.remove_prefix(std::min(options.size(), option.size() + 1));
    if (!option.starts_with("user_id=")) continue;
    try {
      return static_cast<uid_t>(std::stoul(std::string(option.substr(8))));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

} // namespace

class MountDaemon::Reservation {
public:
  Reservation(MountDaemon& daemon, std::pair<dev_t, ino_t> mountPoint, dev_t resource)
      : daemon_(daemon), mountPoint_(mountPoint), resource_(resource) {}
  ~Reservation() {
    std::lock_guard guard(daemon_.lock_);
    daemon_.pendingMountPoints_.erase(mountPoint_);
    if (resource_ != 0) daemon_.pendingResources_.erase(resource_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

private:
  MountDaemon& daemon_;
  std::pair<dev_t, ino_t> mountPoint_;
  dev_t resource_;
};

MountDaemon::MountDaemon(Configuration configuration) : configuration_(std::move(configuration)) {
  // FUSE mounts stay when zvfskitd ends; their owners may still unmount them.
  for (const auto& entry : kernel::MountTable::entries()) {
    if (entry.type != "fuse" && !entry.type.starts_with("fuse.")) continue;
    if (auto owner = ownerOf(entry)) mounts_[entry.identity()] = Mount{0, *owner, entry.mountPoint};
  }
  if (!mounts_.empty()) log().info("Found {} mounts made before", mounts_.size());
}

MountDaemon::~MountDaemon() {
  if (listener_) listener_->cancel();
}

void MountDaemon::listen() {
  std::shared_ptr<MountDaemon> self = shared_from_this();
  // The workers live as long as the process; a request of a hanging volume
  // may hold one for good.
  for (unsigned i = 0; i < std::max(1u, configuration_.workers); ++i)
    std::thread([self] { self->work(); }).detach();

  std::weak_ptr<MountDaemon> weak = self;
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
      auto connection = message.remoteConnection();
      if (!connection) return; // the connection ended
      auto reply = xpc::Object::createReply(message);
      auto self = weak.lock();
      // A message that wants no answer has nothing to be served: its connection goes at once.
      if (!reply || !self) {
        connection->cancel();
        return;
      }
      auto answer = [reply = *reply, connection = *connection](int status, const std::string& reason) mutable {
        reply.set("status", xpc::Object::int64(status));
        reply.set("reason", xpc::Object::string(reason));
        connection.sendMessage(reply);
        connection.cancel();
      };
      // A mount waits for its module: never on the connection's queue.
      bool queued = self->submit(caller.uid, [self, message, caller, answer]() mutable {
        auto [status, reason] = self->handle(message, caller);
        answer(status, reason);
      });
      if (!queued) {
        self->logRefusal(caller.uid, "too many of theirs in progress");
        answer(EAGAIN, fmt::format("User {} has too many requests in progress; try again later", caller.uid));
      }
    });
    peer->activate();
  });
  listener_->activate();
}

bool MountDaemon::submit(uid_t user, std::function<void()> run) {
  std::lock_guard guard(jobsLock_);
  unsigned& admitted = admitted_[user];
  // Root, who may do anything to this daemon anyway, is bounded by the pool alone.
  if (user != 0 && admitted >= configuration_.requestsPerUser) return false;
  ++admitted;
  jobs_.push_back(Job{user, std::move(run)});
  // Every worker looks: the first may be held back by the user's share.
  jobsChanged_.notify_all();
  return true;
}

void MountDaemon::work() {
  std::unique_lock guard(jobsLock_);
  for (;;) {
    auto next = jobs_.end();
    jobsChanged_.wait(guard, [&] {
      next = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) {
        auto held = running_.find(job.user);
        return job.user == 0 || held == running_.end() || held->second < configuration_.workersPerUser;
      });
      return next != jobs_.end();
    });
    Job job = std::move(*next);
    jobs_.erase(next);
    ++running_[job.user];
    guard.unlock();
    try {
      job.run();
    } catch (const std::exception& error) {
      log().error("Answering a request of user {} failed: {}", job.user, error.what());
    }
    job.run = nullptr; // what it holds goes outside the lock
    guard.lock();
    if (--running_[job.user] == 0) running_.erase(job.user);
    if (--admitted_[job.user] == 0) admitted_.erase(job.user);
    jobsChanged_.notify_all();
  }
}

void MountDaemon::logRefusal(uid_t user, std::string_view reason) {
  auto held = refusals_.admit(user);
  if (!held) return;
  if (*held == 0)
    log().error("Refused a request of user {}: {}", user, reason);
  else
    log().error("Refused a request of user {}: {} ({} more of theirs refused since the last line)", user, reason, *held);
}

std::pair<int, std::string> MountDaemon::handle(const xpc::Object& request, const Caller& caller) {
  try {
    if (request.type() != xpc::Type::dictionary) throw MountRefusal(EINVAL, "The request is not a dictionary");
    std::string operation = stringField(request, "operation");
    if (operation == "mount") return mount(request, caller);
    if (operation == "unmount") return unmount(request, caller);
    throw MountRefusal(ENOTSUP, fmt::format("Unknown operation \"{}\"", operation));
  } catch (const MountRefusal& refusal) {
    logRefusal(caller.uid, refusal.what());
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
  std::vector<std::string> options = moduleMountOptions(request, readOnly);
  // What the mount table lists the mount as; the caller names it, so it must
  // not be able to break the table's fields.
  std::optional<std::string> source;
  if (request.get("source")) {
    source = stringField(request, "source");
    if (!kernel::MountTable::fitsSource(*source))
      throw MountRefusal(EINVAL, "The request's \"source\" is empty, longer than 255 bytes or holds a control "
                                 "character");
  }
  auto module = configuration_.modules.find(type);
  if (module == configuration_.modules.end())
    throw MountRefusal(ENODEV, fmt::format("Unknown file-system type \"{}\"", type));
  CheckedResource checkedResource = CallerCheck::resource(resource, caller);
  CheckedMountPoint point = CallerCheck::mountPoint(requestedMountPoint, caller, configuration_.volumes);
  forgetGoneMounts();
  std::unique_ptr<Reservation> reservation = reserve(point, checkedResource);
  const std::string& mountPoint = point.path;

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
  arguments.insert(arguments.end(), options.begin(), options.end());
  if (source) arguments.push_back("--source=" + *source);
  // The checked directory itself is descriptor 4; the path only names it.
  // After "--" nothing the caller named can pass for an option.
  for (const char* argument : {"--mount-point-fd", "4", "--status-fd", "3", "--"})
    arguments.emplace_back(argument);
  arguments.push_back(resource);
  arguments.push_back(mountPoint);

  std::unique_ptr<ModuleProcess> process;
  try {
    process = ModuleProcess::start(arguments, {point.directory.get()});
  } catch (const std::exception& error) {
    log().error("Cannot start {}: {}", module->second.string(), error.what());
    return {EIO, fmt::format("Cannot start the module of type \"{}\"", type)};
  }
  log().info("Started module {} (pid {}) to mount {} on {} for user {}", type, process->pid(), resource, mountPoint,
             caller.uid);
  ModuleProcess::Status status = process->awaitStatus(configuration_.mountTimeout);
  bool mounted = status.kind == ModuleProcess::Status::Kind::reported && status.value == 0;
  // What was attached must sit on the checked directory: its parent is the
  // mount that directory lies on.
  bool moved = false;
  kernel::MountIdentity identity;
  if (mounted) {
    // Attached now, so the id is not another mount's.
    std::optional<kernel::MountTable::Entry> entry;
    for (auto& candidate : kernel::MountTable::entries()) {
      if (candidate.id == status.mountId) entry = std::move(candidate);
    }
    moved = !entry || entry->parent != point.parentMount;
    if (entry) identity = entry->identity();
  }
  if (moved) {
    mounted = false;
    process->terminate();
    if (!process->awaitExit(configuration_.mountTimeout)) process->kill();
  }
  if (mounted) {
    std::lock_guard guard(lock_);
    mounts_[identity] = Mount{checkedResource.device, caller.uid, mountPoint};
  } else if (status.kind != ModuleProcess::Status::Kind::reported) {
    process->kill();
  }

  // The reaper owns the process from here. A mount is forgotten once it is
  // gone from the mount table, whenever its module ends.
  pid_t pid = process->pid();
  std::thread reaper([process = std::move(process), mountPoint, type, mounted, identity]() mutable {
    std::string end = process->wait();
    log().info("Module {} (pid {}) for {} {}", type, process->pid(), mountPoint, end);
    // A module that exits has ended its mount. One that was killed may have left it
    // attached, dead: nothing serves it any more, and it would keep its mount point taken
    // and fail whoever still uses its path. While it is attached its identity is its own;
    // once gone, an unmount and a new mount on the name could give that identity out
    // again, which is why a module that exited is never followed by a detach.
    if (!mounted || !process->endedBySignal() || !kernel::MountTable::find(identity)) return;
    if (int error = kernel::MountTable::unmount(identity, MNT_DETACH); error == 0)
      log().info("Detached {} (mount {}), whose module ended", mountPoint, identity.id);
    else if (error != ENOENT)
      log().error("Cannot detach {}, whose module ended: {}", mountPoint, std::strerror(error));
  });

  if (mounted) {
    reaper.detach();
    log().info("Mounted {} on {} for user {} (mount {})", resource, mountPoint, caller.uid, status.mountId);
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
    reason = fmt::format("The module of type \"{}\" did not report its mount within the mount timeout of {} ms "
                         "(zvfskitd --mount-timeout) and was killed",
                         type, configuration_.mountTimeout.count());
    break;
  }
  if (status.kind == ModuleProcess::Status::Kind::reported) {
    // The module undid its mount itself and is ending.
    reaper.detach();
  } else {
    // Killed: gone before what it may have left mounted is detached.
    reaper.join();
    detachLeftover(point);
  }
  log().error("Module {} (pid {}): {}", type, pid, reason);
  return {code, reason};
}

std::pair<int, std::string> MountDaemon::unmount(const xpc::Object& request, const Caller& caller) {
  std::string requested = stringField(request, "mountPoint");
  bool force = flagField(request, "force");
  if (!requested.starts_with('/'))
    throw MountRefusal(EINVAL, fmt::format("Mount point {} is not an absolute path", requested));
  kernel::MountIdentity id;
  {
    // The mount on top at that path, reached without links; not held open, or it would be busy.
    support::UniqueFd top = kernel::MountTable::openDirectory(requested);
    if (!top && errno == EXDEV)
      throw MountRefusal(EXDEV, fmt::format("Mount point {} is inside another volume", requested));
    auto found = top ? kernel::MountTable::identityOf(top.get()) : std::nullopt;
    if (!found) throw MountRefusal(errno, fmt::format("{}: {}", requested, std::strerror(errno)));
    id = *found;
  }
  forgetGoneMounts();
  {
    std::lock_guard guard(lock_);
    auto found = mounts_.find(id);
    if (found == mounts_.end())
      throw MountRefusal(EINVAL, fmt::format("{} is not a mount made by fskitd", requested));
    if (!caller.isRoot() && found->second.owner != caller.uid)
      throw MountRefusal(EPERM, fmt::format("{} is not mounted for user {}", requested, caller.uid));
  }
  int error = kernel::MountTable::unmount(id, force ? MNT_FORCE : 0);
  // Gone in between: what was asked for holds.
  if (error != 0 && error != ENOENT)
    return {error, fmt::format("Cannot unmount {}: {}", requested, std::strerror(error))};
  {
    std::lock_guard guard(lock_);
    mounts_.erase(id);
  }
  log().info("Unmounted {} (mount {}) for user {}", requested, id.id, caller.uid);
  return {0, ""};
}

std::unique_ptr<MountDaemon::Reservation> MountDaemon::reserve(const CheckedMountPoint& mountPoint,
                                                                const CheckedResource& resource) {
  std::lock_guard guard(lock_);
  std::pair<dev_t, ino_t> directory{mountPoint.device, mountPoint.inode};
  if (pendingMountPoints_.contains(directory))
    throw MountRefusal(EBUSY, fmt::format("{} is already being mounted", mountPoint.path));
  // By device number: a name says nothing once the device was given back and made again.
  if (resource.device != 0) {
    if (pendingResources_.contains(resource.device))
      throw MountRefusal(EBUSY, fmt::format("{} is already being mounted", resource.name));
    for (const auto& [id, mount] : mounts_) {
      if (mount.resource == resource.device)
        throw MountRefusal(EBUSY, fmt::format("{} is already mounted on {}", resource.name, mount.mountPoint));
    }
    pendingResources_.insert(resource.device);
  }
  pendingMountPoints_.insert(directory);
  return std::make_unique<Reservation>(*this, directory, resource.device);
}

void MountDaemon::forgetGoneMounts() {
  std::set<kernel::MountIdentity> attached;
  for (const auto& entry : kernel::MountTable::entries())
    attached.insert(entry.identity());
  std::lock_guard guard(lock_);
  std::erase_if(mounts_, [&](const auto& mount) { return !attached.contains(mount.first); });
}

} // namespace fskit
