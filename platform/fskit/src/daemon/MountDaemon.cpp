#include "MountDaemon.h"

#include "CallerCheck.h"
#include "ModuleProcess.h"
#include "MountRefusal.h"

#include "fskit/kernel/MountTable.h"

#include "log/Logger.h"

#include "privileged/ActingAs.h"
#include "privileged/Mounts.h"
#include "privileged/ProcFs.h"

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
#include <system_error>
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
// `allowOther` says whether the caller may open the volume to others.
std::vector<std::string> moduleMountOptions(const xpc::Object& request, bool& readOnly, bool mayAllowOther) {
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
    else if (option == "allow_other") {
      if (!mayAllowOther)
        throw MountRefusal(EINVAL, "Mount option \"allow_other\" is not allowed: the administrator has not let users "
                                  "open their volumes to others (orvelfs-setup --users-may-allow-other)");
      allowOther = true;
    } else if (option == "allow_root")
      throw MountRefusal(EINVAL, "Mount option \"allow_root\" is not supported: a volume's requests do not tell root "
                                 "from other users, so it cannot be enforced");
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

// Where the checked directory is now: a directory above it may have been renamed.
std::string currentPath(const CheckedMountPoint& point) {
  try {
    if (auto path = privileged::ProcFs::shared().descriptorPath(point.directory.get())) return *path;
  } catch (const std::system_error&) {
  }
  return point.path;
}

// Whatever a module that failed or was killed left on the checked directory:
// it was no mount point when the module was started.
void detachLeftover(const CheckedMountPoint& point) {
  std::string path = currentPath(point);
  std::vector<privileged::MountDescription> children;
  try {
    children = privileged::Mounts::childrenOf(point.parentMount);
  } catch (const std::system_error& error) {
    log().error("Cannot list what is mounted on {}: {}", path, error.what());
  }
  for (const auto& mount : children) {
    if (mount.mountPoint != path || !mount.type.isFuse()) continue;
    if (int error = privileged::Mounts::unmount(mount.identity, MNT_DETACH); error != 0 && error != ENOENT)
      log().error("Cannot detach what is left mounted on {}: {}", path, std::strerror(error));
  }
}

} // namespace

class MountDaemon::Reservation {
public:
  Reservation(MountDaemon& daemon, std::pair<dev_t, ino_t> mountPoint, dev_t resource, uid_t user)
      : daemon_(daemon), mountPoint_(mountPoint), resource_(resource), user_(user) {}
  ~Reservation() {
    std::lock_guard guard(daemon_.lock_);
    daemon_.pendingMountPoints_.erase(mountPoint_);
    if (resource_ != 0) daemon_.pendingResources_.erase(resource_);
    if (auto found = daemon_.pendingMounts_.find(user_); found != daemon_.pendingMounts_.end() && --found->second == 0)
      daemon_.pendingMounts_.erase(found);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

private:
  MountDaemon& daemon_;
  std::pair<dev_t, ino_t> mountPoint_;
  dev_t resource_;
  uid_t user_;
};

class MountDaemon::Slot {
public:
  Slot(MountDaemon& daemon, uid_t user) : daemon_(daemon), user_(user) {}
  ~Slot() { daemon_.release(user_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

private:
  MountDaemon& daemon_;
  uid_t user_;
};

struct MountDaemon::SetUp {
  Caller caller;
  std::string type;
  std::string resource;
  dev_t device = 0;
  CheckedMountPoint point;
  std::unique_ptr<Reservation> reservation;
  Answer answer;
  bool mounted = false;
  kernel::MountIdentity identity;
  int code = EIO;
  std::string reason;
  std::string cause;

  void reply(int status, const std::string& text) {
    if (!answer) return;
    Answer once = std::move(answer);
    answer = nullptr;
    once(status, text, status == 0 ? std::string() : cause);
  }
};

MountDaemon::MountDaemon(Configuration configuration) : configuration_(std::move(configuration)) {
  // FUSE mounts stay when zvfskitd ends; their owners may still unmount them.
  try {
    for (const auto& mount : privileged::Mounts::all()) {
      if (!mount.type.isFuse() || mount.type.name().starts_with("fuseblk")) continue;
      if (auto owner = mount.fuseOwner()) mounts_[mount.identity] = Mount{0, *owner, mount.mountPoint};
    }
  } catch (const std::system_error& error) {
    log().error("Cannot learn the mounts made before: {}", error.what());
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
      Answer answer = [reply = *reply, connection = *connection](int status, const std::string& reason,
                                                                 const std::string& cause) mutable {
        reply.set("status", xpc::Object::int64(status));
        reply.set("reason", xpc::Object::string(reason));
        if (!cause.empty()) reply.set("cause", xpc::Object::string(cause));
        connection.sendMessage(reply);
        connection.cancel();
      };
      // Never on the connection's queue: a request walks paths and starts processes.
      bool queued = self->submit(caller.uid, [self, message, caller, answer](std::shared_ptr<Slot> slot) {
        // The user's hold ends with the answer, whenever that comes.
        self->handle(message, caller,
                     [answer, slot](int status, const std::string& reason, const std::string& cause) mutable {
          answer(status, reason, cause);
          slot.reset();
        });
      });
      if (!queued) {
        self->logRefusal(caller.uid, "too many of theirs in progress");
        answer(EAGAIN, fmt::format("User {} has too many requests in progress; try again later", caller.uid), {});
      }
    });
    peer->activate();
  });
  listener_->activate();
}

bool MountDaemon::submit(uid_t user, std::function<void(std::shared_ptr<Slot>)> run) {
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
    // Counted before anything else: a set-up that outlives this worker still holds it.
    ++running_[job.user];
    guard.unlock();
    try {
      job.run(std::make_shared<Slot>(*this, job.user));
    } catch (const std::exception& error) {
      log().error("Answering a request of user {} failed: {}", job.user, error.what());
    }
    job.run = nullptr; // what it holds goes outside the lock
    guard.lock();
  }
}

void MountDaemon::release(uid_t user) {
  std::lock_guard guard(jobsLock_);
  if (--running_[user] == 0) running_.erase(user);
  if (--admitted_[user] == 0) admitted_.erase(user);
  jobsChanged_.notify_all();
}

void MountDaemon::logRefusal(uid_t user, std::string_view reason) {
  auto held = refusals_.admit(user);
  if (!held) return;
  if (*held == 0)
    log().error("Refused a request of user {}: {}", user, reason);
  else
    log().error("Refused a request of user {}: {} ({} more of theirs refused since the last line)", user, reason, *held);
}

void MountDaemon::handle(const xpc::Object& request, const Caller& caller, Answer answer) {
  try {
    if (request.type() != xpc::Type::dictionary) throw MountRefusal(EINVAL, "The request is not a dictionary");
    std::string operation = stringField(request, "operation");
    if (operation == "mount") return mount(request, caller, answer);
    if (operation == "unmount") {
      auto [status, reason] = unmount(request, caller);
      return answer(status, reason, {});
    }
    throw MountRefusal(ENOTSUP, fmt::format("Unknown operation \"{}\"", operation));
  } catch (const MountRefusal& refusal) {
    logRefusal(caller.uid, refusal.what());
    if (answer) answer(refusal.code(), refusal.what(), {});
  } catch (const std::exception& error) {
    // Details stay in the log; the caller learns only that it failed here.
    log().error("A request of user {} failed: {}", caller.uid, error.what());
    if (answer) answer(EIO, "fskitd could not carry out the request", {});
  }
}

void MountDaemon::mount(const xpc::Object& request, const Caller& caller, Answer& answer) {
  std::string type = stringField(request, "type");
  std::string resource = stringField(request, "resource");
  std::string requestedMountPoint = stringField(request, "mountPoint");
  bool readOnly = flagField(request, "readOnly");
  std::vector<std::string> options =
      moduleMountOptions(request, readOnly, caller.isRoot() || configuration_.usersMayAllowOther);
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
  auto setUp = std::make_shared<SetUp>();
  setUp->reservation = reserve(point, checkedResource, caller.uid);
  std::string mountPoint = currentPath(point);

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
  // The checked directory itself is descriptor 4 and the device opened for
  // the check descriptor 5; the names only name them. After "--" nothing the
  // caller named can pass for an option.
  std::vector<int> inherited{point.directory.get()};
  arguments.insert(arguments.end(), {"--mount-point-fd", "4", "--status-fd", "3"});
  if (checkedResource.descriptor) {
    inherited.push_back(checkedResource.descriptor.get());
    arguments.insert(arguments.end(), {"--resource-fd", "5"});
  }
  arguments.emplace_back("--");
  arguments.push_back(resource);
  arguments.push_back(mountPoint);

  std::unique_ptr<ModuleProcess> process;
  try {
    process = ModuleProcess::start(arguments, inherited);
  } catch (const std::exception& error) {
    log().error("Cannot start {}: {}", module->second.string(), error.what());
    answer(EIO, fmt::format("Cannot start the module of type \"{}\"", type), {});
    answer = nullptr;
    return;
  }
  // The module has its own copy; ours would keep the device open for good.
  checkedResource.descriptor.reset();
  log().info("Started module {} (pid {}) to mount {} on {} for user {}", type, process->pid(), resource, mountPoint,
             caller.uid);
  setUp->caller = caller;
  setUp->type = type;
  setUp->resource = resource;
  setUp->device = checkedResource.device;
  setUp->point = std::move(point);
  setUp->point.path = mountPoint;
  setUp->answer = std::move(answer);
  // The supervisor owns the process from here and answers once the set-up ends.
  supervisor_.watch(
      std::move(process), configuration_.mountTimeout,
      [this, setUp](ModuleProcess& started, const ModuleProcess::Status& status) {
        return setUpEnded(*setUp, started, status);
      },
      [this, setUp](ModuleProcess& started, const std::string& end) { moduleEnded(*setUp, started, end); });
}

std::optional<std::chrono::milliseconds> MountDaemon::setUpEnded(SetUp& setUp, ModuleProcess& process,
                                                                 const ModuleProcess::Status& status) {
  using Kind = ModuleProcess::Status::Kind;
  const std::string& mountPoint = setUp.point.path;
  if (status.kind == Kind::reported && status.value == 0) {
    // What was attached must sit on the checked directory: a mount there is a
    // child of the mount that directory lies on. Attached now, so the id is not another mount's.
    std::optional<kernel::MountIdentity> identity;
    try {
      for (const auto& child : privileged::Mounts::childrenOf(setUp.point.parentMount)) {
        if (child.legacyId == status.mountId) identity = child.identity;
      }
    } catch (const std::system_error& error) {
      log().error("Cannot find the mount of module (pid {}): {}", process.pid(), error.what());
    }
    if (identity) {
      setUp.mounted = true;
      setUp.identity = *identity;
      {
        std::lock_guard guard(lock_);
        mounts_[*identity] = Mount{setUp.device, setUp.caller.uid, mountPoint};
      }
      setUp.reservation.reset();
      // Known by its id from here: one descriptor per volume (the module's pidfd) is kept.
      setUp.point.directory.reset();
      log().info("Mounted {} on {} for user {} (mount {})", setUp.resource, mountPoint, setUp.caller.uid,
                 identity->id);
      setUp.reply(0, "");
      return std::nullopt;
    }
    // Elsewhere: the module is asked to undo it, and killed if it does not end in time.
    process.terminate();
    setUp.code = ESTALE;
    setUp.reason = fmt::format("Mount point {} changed while it was being mounted", mountPoint);
    return configuration_.mountTimeout;
  }
  switch (status.kind) {
  case Kind::reported:
    // The module undoes its mount itself and is ending; answered once it has.
    setUp.code = status.value > 0 && status.value < 4096 ? status.value : EIO;
    if (status.cause == kernel::MountFailureCause::rootAttributes) {
      setUp.cause = kVolumeCause;
      setUp.reason = setUp.code == ENOTDIR
                         ? std::string("the attributes the file system gives its root directory are not a "
                                       "directory's (their mode lacks S_IFDIR)")
                         : fmt::format("the file system cannot give the attributes of its root directory: {}",
                                       std::strerror(setUp.code));
    } else {
      setUp.reason =
          fmt::format("Mounting {} on {} failed: {}", setUp.resource, mountPoint, std::strerror(setUp.code));
    }
    return configuration_.mountTimeout;
  case Kind::ended:
    setUp.reason = fmt::format("The module of type \"{}\" ended without reporting its mount", setUp.type);
    return std::nullopt;
  case Kind::timedOut:
    setUp.code = ETIMEDOUT;
    setUp.reason = fmt::format("The module of type \"{}\" did not report its mount within the mount timeout of {} "
                               "ms (zvfskitd --mount-timeout) and was killed",
                               setUp.type, configuration_.mountTimeout.count());
    process.kill();
    return std::nullopt;
  }
  return std::nullopt;
}

void MountDaemon::moduleEnded(SetUp& setUp, ModuleProcess& process, const std::string& end) {
  const std::string& mountPoint = setUp.point.path;
  log().info("Module {} (pid {}) for {} {}", setUp.type, process.pid(), mountPoint, end);
  if (setUp.mounted) {
    // A killed module leaves its mount attached and dead (the kernel answers ENOTCONN on
    // it), as a FUSE mount whose server died stays until it is unmounted: detached, it
    // would let whoever still writes by its path, root too, write into the bare
    // directory underneath. Its owner or root unmounts it; it is known by its id till then.
    if (process.endedBySignal() && kernel::MountTable::find(setUp.identity))
      log().info("{} (mount {}) stays mounted, dead, until it is unmounted", mountPoint, setUp.identity.id);
    return;
  }
  // Not mounted: whatever a killed module left on the directory goes before the answer,
  // and the device is given back only once the module is gone.
  if (process.endedBySignal()) detachLeftover(setUp.point);
  setUp.reservation.reset();
  log().error("Module {} (pid {}): {}", setUp.type, process.pid(), setUp.reason);
  setUp.reply(setUp.code, setUp.reason);
}

std::pair<int, std::string> MountDaemon::unmount(const xpc::Object& request, const Caller& caller) {
  std::string requested = stringField(request, "mountPoint");
  bool force = flagField(request, "force");
  if (!requested.starts_with('/'))
    throw MountRefusal(EINVAL, fmt::format("Mount point {} is not an absolute path", requested));
  kernel::MountIdentity id;
  {
    // The mount on top at that path, reached without links and as the caller
    // would reach it; not held open, or it would be busy.
    support::UniqueFd top;
    {
      privileged::ActingAs acting(caller.fileSystemIdentity());
      top = kernel::MountTable::openDirectory(requested);
    }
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
                                                                const CheckedResource& resource, uid_t user) {
  std::lock_guard guard(lock_);
  if (user != 0) {
    auto pending = pendingMounts_.find(user);
    std::size_t held = pending == pendingMounts_.end() ? 0 : pending->second;
    held += static_cast<std::size_t>(
        std::count_if(mounts_.begin(), mounts_.end(), [&](const auto& mount) { return mount.second.owner == user; }));
    if (held >= configuration_.mountsPerUser)
      throw MountRefusal(EDQUOT, fmt::format("User {} has {} volumes mounted or being mounted, as many as a user may "
                                             "(zvfskitd --max-mounts-per-user)",
                                             user, held));
  }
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
  ++pendingMounts_[user];
  return std::make_unique<Reservation>(*this, directory, resource.device, user);
}

void MountDaemon::forgetGoneMounts() {
  // Each known mount is looked up by its own id: a listing of the whole table taken
  // before a mount was recorded would not hold it, and would forget it.
  std::vector<kernel::MountIdentity> known;
  {
    std::lock_guard guard(lock_);
    for (const auto& [identity, mount] : mounts_) known.push_back(identity);
  }
  std::vector<kernel::MountIdentity> gone;
  for (const auto& identity : known) {
    try {
      if (!privileged::Mounts::attached(identity)) gone.push_back(identity);
    } catch (const std::system_error& error) {
      // Not known to be gone: kept.
      log().error("Cannot tell whether mount {} is still attached: {}", identity.id, error.what());
    }
  }
  std::lock_guard guard(lock_);
  for (const auto& identity : gone) mounts_.erase(identity);
}

} // namespace fskit
