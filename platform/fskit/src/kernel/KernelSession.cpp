#include "KernelSession.h"

#include "fskit/kernel/RootAttributesError.h"

#include "AttributeConversion.h"
#include "BytePool.h"
#include "KernelRecords.h"

#include "fskit/FSStatFSResult.h"
#include "fskit/kernel/MountTable.h"
#include "log/FatalError.h"
#include "log/Logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fskit::kernel {

namespace {

const oslog::Logger& log() {
  static const oslog::Logger logger("fskit", "kernel");
  return logger;
}

// Large reads and writes: 1 MiB in 4 KiB pages.
constexpr std::uint32_t maxWrite = 1u << 20;
constexpr std::uint16_t maxPages = maxWrite / 4096;
// Reading ahead by several requests lets the reader threads fill them side by side.
constexpr std::uint32_t readAhead = 4 * maxWrite;
// Entries per ring queue: requests the volume may hold at once per CPU before
// the kernel queues more. Each has a payload buffer of a whole request; the
// kernel reuses the entry that came back last, so the others stay untouched.
constexpr std::size_t ringEntries = 8;
constexpr std::size_t ringPayload = maxWrite + 4096;
// The start of a WRITE: its header and record, so its data lands in a buffer of its own.
constexpr std::size_t writeHeadSize = sizeof(fuse_in_header) + sizeof(fuse_write_in);

// What follows a request's head: a WRITE's data, or the rest of any other request.
BytePool& writeBuffers() {
  static BytePool pool(maxWrite + 4096);
  return pool;
}
// The steps that end a volume (unmount, deactivation, the closes and reclaims
// at the end) wait this long for it at most.
constexpr auto lifecycleTimeout = std::chrono::seconds(30);

[[noreturn]] void throwPOSIX(int code) { throw fs_errorForPOSIXError(code); }

bool isSubtypeName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The kernel reads ahead at most as far as the mount's device allows (128 KiB
// unless told), whatever INIT answered; raise it to several whole requests.
void setReadahead(dev_t device) {
  std::string path = fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", major(device), minor(device));
  support::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  std::string value = std::to_string(readAhead / 1024);
  if (!file || ::write(file.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size()))
    log().error("Cannot set the read-ahead of {}: {}", path, std::strerror(errno));
}


// The path a descriptor was opened at, for messages only.
std::string pathOf(int fd) {
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target.data(), target.size());
  if (length <= 0) return "?";
  target.resize(static_cast<std::size_t>(length));
  return target;
}

struct AttachedMount {
  std::uint64_t id;
  dev_t device;
};

// Makes a FUSE mount served through `device` and attaches it to the directory
// `target`: the descriptor, not a path looked up again, decides where it goes.
AttachedMount attachMount(int target, int device, const std::string& source, const std::string& subtype,
                          std::uint32_t rootMode, const KernelHostOptions& options) {
  support::UniqueFd context(::fsopen("fuse", FSOPEN_CLOEXEC));
  if (!context) throwPOSIX(errno);
  auto set = [&](const char* key, const std::string& value) {
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, key, value.c_str(), 0) != 0) throwPOSIX(errno);
  };
  auto flag = [&](const char* key) {
    if (::fsconfig(context.get(), FSCONFIG_SET_FLAG, key, nullptr, 0) != 0) throwPOSIX(errno);
  };
  set("source", source);
  if (!subtype.empty()) set("subtype", subtype);
  set("fd", std::to_string(device));
  set("rootmode", fmt::format("{:o}", rootMode));
  set("user_id", std::to_string(options.userID));
  set("group_id", std::to_string(options.groupID));
  flag("default_permissions");
  if (options.allowOther) flag("allow_other");
  if (options.readOnly) flag("ro");
  if (options.synchronous) flag("sync");
  if (options.synchronousDirectories) flag("dirsync");
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) throwPOSIX(errno);

  // Whoever serves the volume, its files must not carry set-user-ID or
  // device powers onto this machine.
  unsigned attributes = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  if (options.readOnly) attributes |= MOUNT_ATTR_RDONLY;
  if (options.noExec) attributes |= MOUNT_ATTR_NOEXEC;
  switch (options.accessTimes) {
  case KernelHostOptions::AccessTimes::relative: attributes |= MOUNT_ATTR_RELATIME; break;
  case KernelHostOptions::AccessTimes::none: attributes |= MOUNT_ATTR_NOATIME; break;
  case KernelHostOptions::AccessTimes::strict: attributes |= MOUNT_ATTR_STRICTATIME; break;
  }
  support::UniqueFd mount(::fsmount(context.get(), FSMOUNT_CLOEXEC, attributes));
  if (!mount) throwPOSIX(errno);
  if (::move_mount(mount.get(), "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    throwPOSIX(errno); // the detached mount goes with its descriptor
  // Without syncing: the volume is not served yet and must not be asked. Nothing is
  // asked for: a mount of another user lets root learn no more than its number.
  struct statx status {};
  if (::statx(mount.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &status) != 0 ||
      !(status.stx_mask & STATX_MNT_ID)) {
    int error = errno ? errno : ENOTSUP;
    // The descriptor pins the mount: detach it by itself.
    ::umount2(fmt::format("/proc/self/fd/{}", mount.get()).c_str(), MNT_DETACH);
    throwPOSIX(error);
  }
  // The descriptor goes here: held open, it would keep the mount busy.
  return {status.stx_mnt_id, makedev(status.stx_dev_major, status.stx_dev_minor)};
}

} // namespace

KernelSession::KernelSession(FSVolumeRef volume, KernelHostOptions options)
    : volume_(std::move(volume)), operations_(dynamic_cast<FSVolumeOperations*>(volume_.get())),
      openClose_(dynamic_cast<FSVolumeOpenCloseOperations*>(volume_.get())),
      readWrite_(dynamic_cast<FSVolumeReadWriteOperations*>(volume_.get())),
      xattrs_(dynamic_cast<FSVolumeXattrOperations*>(volume_.get())),
      accessCheck_(dynamic_cast<FSVolumeAccessCheckOperations*>(volume_.get())),
      itemSync_(dynamic_cast<FSVolumeItemSyncOperations*>(volume_.get())), options_(std::move(options)) {
  if (!operations_) throw fs_errorForPOSIXError(EINVAL);
  if (options_.readerThreads == 0) options_.readerThreads = 1;
}

KernelSession::~KernelSession() {
  // close() joined every thread unless start() never got that far.
  if (supervisor_.joinable()) fatalError("Kernel session destroyed while serving");
}

template <class... Results>
std::optional<std::tuple<Results...>>
KernelSession::callAndWait(std::type_identity_t<std::function<void(Reply<Results...>)>> operation,
                           std::optional<Error>& error, bool settingUp) {
  struct Pending {
    std::mutex lock;
    std::condition_variable replied;
    bool done = false;
    std::optional<std::tuple<Results...>> values;
    std::optional<Error> error;
  };
  auto pending = std::make_shared<Pending>();
  invoke<Results...>(operation, Reply<Results...>([pending](Results... results, std::optional<Error> failure) {
                       std::lock_guard guard(pending->lock);
                       pending->done = true;
                       if (failure) pending->error = std::move(failure);
                       else pending->values.emplace(std::move(results)...);
                       pending->replied.notify_all();
                     }));
  std::unique_lock guard(pending->lock);
  if (settingUp) {
    pending->replied.wait(guard, [&] { return pending->done; });
  } else if (!pending->replied.wait_for(guard, lifecycleTimeout, [&] { return pending->done; })) {
    error = fs_errorForPOSIXError(ETIMEDOUT);
    return std::nullopt;
  }
  error = pending->error;
  return pending->values;
}

void KernelSession::start(const std::string& mountPoint) {
  support::UniqueFd opened;
  int target = options_.mountPointDescriptor;
  if (target < 0) {
    opened = support::UniqueFd(::open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) throwPOSIX(errno);
    target = opened.get();
  }
  mountPoint_ = pathOf(target);

  std::optional<Error> error;
  auto activated = callAndWait<FSItemRef>(
      [this](Reply<FSItemRef> reply) { operations_->activate(options_.taskOptions, std::move(reply)); }, error,
      true);
  if (!activated || !std::get<0>(*activated)) throw error.value_or(fs_errorForPOSIXError(EIO));
  FSItemRef root = std::get<0>(*activated);

  auto undoVolume = [this](bool mounted) {
    std::optional<Error> ignored;
    if (mounted) callAndWait<>([this](Reply<> reply) { operations_->unmount(std::move(reply)); }, ignored);
    callAndWait<>([this](Reply<> reply) { operations_->deactivate(0, std::move(reply)); }, ignored);
  };
  if (!callAndWait<>([this](Reply<> reply) { operations_->mount(options_.taskOptions, std::move(reply)); }, error,
                     true)) {
    undoVolume(false);
    throw error.value_or(fs_errorForPOSIXError(EIO));
  }

  bool mounted = false;
  try {
    std::uint32_t rootMode = S_IFDIR | 0755;
    auto attributes = callAndWait<std::shared_ptr<FSItemAttributes>>(
        [&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
          operations_->getAttributes(std::make_shared<FSItemGetAttributesRequest>(~FSItemAttributeMask{0}), root,
                                     std::move(reply));
        },
        error, true);
    if (!attributes || !std::get<0>(*attributes))
      throw RootAttributesError(error.value_or(fs_errorForPOSIXError(EIO)));
    auto rootValues = std::get<0>(*attributes)->snapshot();
    // A root that is no directory (a getattr that forgot its mode) is the file system's
    // fault, not the mount point's.
    if (rootValues.isValid(FSItemAttribute::type) && rootValues.type != FSItemType::directory)
      throw RootAttributesError(fs_errorForPOSIXError(ENOTDIR));
    if (rootValues.isValid(FSItemAttribute::mode)) rootMode = S_IFDIR | (rootValues.mode & 07777);

    std::string typeName;
    if (auto statistics = operations_->volumeStatistics()) typeName = statistics->fileSystemTypeName();
    maximumNameLength_ = std::clamp<std::int64_t>(operations_->maximumNameLength(), 1, 1024);
    if (!isSubtypeName(typeName)) typeName.clear();

    support::UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device) throwPOSIX(errno);
    std::string source = !options_.source.empty() ? options_.source : typeName.empty() ? "fskit" : typeName;
    if (!MountTable::fitsSource(source)) throwPOSIX(EINVAL);
    AttachedMount attached = attachMount(target, device.get(), source, typeName, rootMode, options_);
    mounted = true;
    mountId_ = attached.id;
    mountDevice_ = attached.device;
    // Attached now, so the numbers are ours alone.
    for (auto& entry : MountTable::entries()) {
      if (entry.legacyId == attached.id && entry.device == attached.device) mountIdentity_ = entry.identity();
    }
    opened.reset();

    nodes_.setRoot(root);
    fuse_attr rootAttributes{};
    describeNode(rootValues, NodeTable::rootID, rootAttributes);
    nodes_.placeDirectory(NodeTable::rootID, rootAttributes.ino, NodeTable::rootID);
    stopEvent_ = support::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent_) throwPOSIX(errno);
    std::uint32_t sessionFd = static_cast<std::uint32_t>(device.get());
    channels_.push_back(std::make_shared<DeviceChannel>(std::move(device)));
    for (unsigned i = 1; i < options_.readerThreads; ++i) {
      support::UniqueFd clone(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
      if (!clone || ::ioctl(clone.get(), FUSE_DEV_IOC_CLONE, &sessionFd) != 0) throwPOSIX(errno);
      channels_.push_back(std::make_shared<DeviceChannel>(std::move(clone)));
    }
    // Each reader waits in an epoll of its own, on its own descriptor of the
    // connection: exclusively, so one request wakes one reader instead of all
    // of them, and on the stop event, which wakes them all.
    for (auto& channel : channels_) {
      support::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
      if (!poller) throwPOSIX(errno);
      epoll_event requests{};
      requests.events = EPOLLIN | EPOLLEXCLUSIVE;
      epoll_event stop{};
      stop.events = EPOLLIN;
      if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, channel->fd(), &requests) != 0 ||
          ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, stopEvent_.get(), &stop) != 0)
        throwPOSIX(errno);
      pollers_.push_back(std::move(poller));
    }
    for (auto& channel : channels_) {
      // Non-blocking: a reader that finds nothing goes back to the epoll wait.
      int fdFlags = ::fcntl(channel->fd(), F_GETFL);
      if (fdFlags < 0 || ::fcntl(channel->fd(), F_SETFL, fdFlags | O_NONBLOCK) != 0) throwPOSIX(errno);
    }
  } catch (...) {
    if (int error = mounted ? MountTable::unmount(mountIdentity_, MNT_DETACH) : 0; error != 0 && error != ENOENT)
      log().error("Failed to unmount {}: {}", mountPoint_, std::strerror(error));
    for (auto& channel : channels_) channel->close();
    channels_.clear();
    nodes_.takeAll();
    undoVolume(true);
    throw;
  }

  for (std::size_t i = 0; i < channels_.size(); ++i)
    readers_.emplace_back([this, channel = channels_[i], poller = pollers_[i].get()] { readLoop(channel, poller); });
  {
    std::lock_guard guard(stateLock_);
    started_ = true;
  }
  supervisor_ = std::thread([this] { supervise(); });
  log().info("Mounted {} on {}", volume_->name()->string().value_or("volume"), mountPoint_);
}

void KernelSession::requestStop() {
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  if (::write(stopEvent_.get(), &one, sizeof one) != sizeof one) fatalError("Cannot wake the kernel readers");
}

void KernelSession::unmount(bool lazy) {
  int error = MountTable::unmount(mountIdentity_, lazy ? MNT_DETACH : 0);
  if (error == ENOENT) throwPOSIX(EINVAL);
  if (error != 0) throwPOSIX(error);
}

void KernelSession::end() {
  {
    std::lock_guard guard(stateLock_);
    if (!started_ || ended_) return;
  }
  if (int error = MountTable::unmount(mountIdentity_, MNT_DETACH); error != 0 && error != ENOENT)
    log().error("Failed to unmount {}: {}", mountPoint_, std::strerror(error));
  requestStop();
}

void KernelSession::abandon() {
  {
    std::lock_guard guard(stateLock_);
    if (!started_ || ended_) return;
  }
  requestStop();
}

bool KernelSession::waitFor(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock guard(stateLock_);
  if (!started_) return true;
  if (!timeout) {
    stateChanged_.wait(guard, [&] { return ended_; });
    return true;
  }
  return stateChanged_.wait_for(guard, *timeout, [&] { return ended_; });
}

void KernelSession::close() {
  end();
  waitFor(std::nullopt);
  if (supervisor_.joinable()) supervisor_.join();
}

void KernelSession::readLoop(std::shared_ptr<DeviceChannel> channel, int poller) {
  // Named so that what each thread costs can be told apart.
  pthread_setname_np(pthread_self(), "fskit.kernel");
  alignas(8) std::byte head[writeHeadSize];
  // A WRITE's data goes to the volume in the buffer it was read into; the
  // next request is read into another one from the pool.
  std::shared_ptr<std::byte[]> data = writeBuffers().share();
  std::vector<std::byte> joined;
  for (;;) {
    if (stopping_.load(std::memory_order_relaxed)) {
      // Each reader that leaves wakes the next one still waiting.
      std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(stopEvent_.get(), &one, sizeof one);
      break;
    }
    if (!data) data = writeBuffers().share();
    iovec parts[2] = {{head, sizeof head}, {data.get(), writeBuffers().size()}};
    ssize_t count = ::readv(channel->fd(), parts, 2);
    if (count < 0) {
      int error = errno;
      if (error == EAGAIN) {
        epoll_event events[2];
        ::epoll_wait(poller, events, 2, -1);
        continue;
      }
      // ENOENT: the request went away (interrupted) while it was handed over.
      if (error == EINTR || error == ENOENT) continue;
      // ENODEV: unmounted, the connection is gone.
      if (error != ENODEV) log().error("Reading kernel requests failed: {}", std::strerror(error));
      requestStop();
      break;
    }
    auto size = static_cast<std::size_t>(count);
    fuse_in_header header;
    if (size < sizeof header) {
      log().error("Kernel request of {} bytes ignored", size);
      continue;
    }
    std::memcpy(&header, head, sizeof header);
    if (header.len != size) {
      log().error("Kernel request length {} for {} bytes read", header.len, size);
      continue;
    }
    if (header.opcode == FUSE_WRITE && size >= writeHeadSize) {
      Body payload(data.get(), size - writeHeadSize);
      dispatch(channel, Body(head, writeHeadSize), payload, std::exchange(data, nullptr));
    } else if (size <= sizeof head) {
      dispatch(channel, Body(head, size), {});
    } else {
      if (joined.size() < size) joined.resize(size);
      std::memcpy(joined.data(), head, sizeof head);
      std::memcpy(joined.data() + sizeof head, data.get(), size - sizeof head);
      dispatch(channel, Body(joined.data(), size), {});
    }
  }
}

void KernelSession::dispatch(const std::shared_ptr<DeviceChannel>& channel, Body message, Body writeData,
                             std::shared_ptr<const void> writeOwner, std::shared_ptr<RingEntry> entry) {
  fuse_in_header header;
  std::memcpy(&header, message.data(), sizeof header);
  Body body = message.subspan(sizeof header);

  switch (header.opcode) {
  case FUSE_FORGET: {
    fuse_forget_in in{};
    if (body.size() < sizeof in) return;
    std::memcpy(&in, body.data(), sizeof in);
    forget(header.nodeid, in.nlookup);
    return;
  }
  case FUSE_BATCH_FORGET: {
    fuse_batch_forget_in in{};
    if (body.size() < sizeof in) return;
    std::memcpy(&in, body.data(), sizeof in);
    Body entries = body.subspan(sizeof in);
    if (in.count > entries.size() / sizeof(fuse_forget_one)) {
      log().error("Batch forget of {} nodes in {} bytes ignored", in.count, entries.size());
      return;
    }
    for (std::uint32_t i = 0; i < in.count; ++i) {
      fuse_forget_one one;
      std::memcpy(&one, entries.data() + i * sizeof one, sizeof one);
      forget(one.nodeid, one.nlookup);
    }
    return;
  }
  case FUSE_NOTIFY_REPLY:
    return;
  default:
    break;
  }

  auto request = std::make_shared<KernelRequest>();
  request->channel = channel;
  request->entry = std::move(entry);
  request->unique = header.unique;
  request->opcode = header.opcode;
  request->nodeid = header.nodeid;
  request->uid = header.uid;
  request->gid = header.gid;
  request->pid = header.pid;
  if (header.opcode == FUSE_INTERRUPT) {
    interrupt(request, body);
    return;
  }
  {
    std::lock_guard guard(pendingLock_);
    pending_[request->unique] = request;
  }
  if (!initialized_.load(std::memory_order_acquire) && header.opcode != FUSE_INIT) {
    replyError(request, EIO);
    return;
  }
  try {
    switch (header.opcode) {
    case FUSE_INIT: init(request, body); break;
    case FUSE_DESTROY: replyError(request, 0); break;
    case FUSE_LOOKUP: lookup(request, body); break;
    case FUSE_GETATTR: getattr(request); break;
    case FUSE_SETATTR: setattr(request, body); break;
    case FUSE_READLINK: readlink(request); break;
    case FUSE_SYMLINK: symlink(request, body); break;
    case FUSE_MKNOD: mknod(request, body); break;
    case FUSE_MKDIR: mkdir(request, body); break;
    case FUSE_UNLINK:
    case FUSE_RMDIR: remove(request, body); break;
    case FUSE_RENAME: rename(request, body, false); break;
    case FUSE_RENAME2: rename(request, body, true); break;
    case FUSE_LINK: link(request, body); break;
    case FUSE_OPEN: open(request, body, false); break;
    case FUSE_OPENDIR: open(request, body, true); break;
    case FUSE_CREATE: create(request, body); break;
    case FUSE_READ: read(request, body); break;
    case FUSE_WRITE: write(request, body, writeData, std::move(writeOwner)); break;
    case FUSE_FLUSH: flush(request, body); break;
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR: fsync(request, body); break;
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR: release(request, body); break;
    case FUSE_READDIR: readdir(request, body, false); break;
    case FUSE_READDIRPLUS: readdir(request, body, true); break;
    case FUSE_STATFS: statfs(request); break;
    case FUSE_SETXATTR: setxattr(request, body); break;
    case FUSE_GETXATTR: getxattr(request, body, false); break;
    case FUSE_LISTXATTR: getxattr(request, body, true); break;
    case FUSE_REMOVEXATTR: removexattr(request, body); break;
    case FUSE_ACCESS: access(request, body); break;
    default: replyError(request, ENOSYS); break;
    }
  } catch (...) {
    replyError(request, errorNumber(std::current_exception()));
  }
}

bool KernelSession::reply(const KernelRequestRef& request, std::span<const iovec> payload) {
  if (!request->claim()) return false;
  {
    std::lock_guard guard(pendingLock_);
    pending_.erase(request->unique);
  }
  constexpr std::size_t maxParts = 4;
  if (payload.size() >= maxParts) fatalError("Reply of too many parts");
  fuse_out_header out{};
  out.unique = request->unique;
  out.len = sizeof out;
  if (request->entry) return request->entry->answer(out, payload);
  iovec parts[maxParts];
  parts[0] = {&out, sizeof out};
  for (std::size_t i = 0; i < payload.size(); ++i) {
    parts[i + 1] = payload[i];
    out.len += static_cast<std::uint32_t>(payload[i].iov_len);
  }
  return request->channel->write(parts, static_cast<int>(payload.size() + 1));
}

bool KernelSession::replyError(const KernelRequestRef& request, int error) {
  if (!request->claim()) return false;
  {
    std::lock_guard guard(pendingLock_);
    pending_.erase(request->unique);
  }
  fuse_out_header out{};
  out.unique = request->unique;
  out.len = sizeof out;
  out.error = -error;
  if (request->entry) return request->entry->answer(out, {});
  iovec part{&out, sizeof out};
  return request->channel->write(&part, 1);
}

bool KernelSession::replyError(const KernelRequestRef& request, const std::optional<Error>& error) {
  return replyError(request, error ? errorNumber(*error) : 0);
}

void KernelSession::interrupt(const KernelRequestRef& request, Body body) {
  fuse_interrupt_in in{};
  if (body.size() < sizeof in) return;
  std::memcpy(&in, body.data(), sizeof in);
  bool handedOver;
  {
    std::lock_guard guard(pendingLock_);
    handedOver = pending_.count(in.unique) != 0;
  }
  // Every request read is handed to the volume at once, and the volume cannot
  // be stopped midway: the caller waits for what really happened, never for an
  // EINTR of an operation that may still take place. (A request the kernel has
  // not handed over yet it withdraws itself.)
  if (handedOver) return;
  // Not read yet, or already answered: the kernel asks again while it waits.
  replyError(request, EAGAIN);
}

void KernelSession::init(const KernelRequestRef& request, Body body) {
  fuse_init_in in{};
  if (body.size() < 2 * sizeof(std::uint32_t)) {
    replyError(request, EPROTO);
    return;
  }
  std::memcpy(&in, body.data(), std::min(body.size(), sizeof in));
  fuse_init_out out{};
  out.major = FUSE_KERNEL_VERSION;
  out.minor = FUSE_KERNEL_MINOR_VERSION;
  if (in.major != FUSE_KERNEL_VERSION) {
    // A newer kernel asks again with our major version; an older one is refused.
    if (in.major < FUSE_KERNEL_VERSION) {
      log().error("Kernel FUSE protocol {}.{} is too old", in.major, in.minor);
      replyError(request, EPROTO);
    } else {
      replyRecord(request, out);
    }
    return;
  }
  const std::uint32_t wanted = FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_MAX_PAGES | FUSE_DO_READDIRPLUS |
                               FUSE_READDIRPLUS_AUTO | FUSE_PARALLEL_DIROPS | FUSE_AUTO_INVAL_DATA;
  out.flags = in.flags & wanted;
  // The kernel offers rings (bit 41) only while its enable_uring parameter is on.
  std::uint64_t offered = (in.flags & FUSE_INIT_EXT) ? static_cast<std::uint64_t>(in.flags2) << 32 : 0;
  bool ring = options_.ioUring && (offered & fuseOverIoUring) != 0;
  if (ring) {
    out.flags |= FUSE_INIT_EXT;
    out.flags2 = static_cast<std::uint32_t>(fuseOverIoUring >> 32);
  }
  out.max_readahead = std::max(in.max_readahead, maxWrite);
  out.max_background = 64;
  out.congestion_threshold = 48;
  out.max_write = maxWrite;
  out.time_gran = 1;
  out.max_pages = maxPages;
  initialized_.store(true, std::memory_order_release);
  // The reply sets the mount's read-ahead; raise it once that is done.
  if (!replyRecord(request, out)) return;
  setReadahead(mountDevice_);
  startRing(ring);
}

void KernelSession::startRing(bool offered) {
  if (!offered) {
    log().info("Serving {} through /dev/fuse{}", mountPoint_, options_.ioUring ? " (the kernel offers no io_uring)" : "");
    return;
  }
  try {
    // The rings call back into the session only while they serve; supervise() joins them first.
    auto ring = std::make_unique<KernelRing>(channels_.front()->fd(), ringEntries, ringPayload,
                                             [this](std::shared_ptr<RingEntry> entry) { serveEntry(std::move(entry)); });
    std::size_t queues = ring->queueCount();
    {
      std::lock_guard guard(ringLock_);
      ring_ = std::move(ring);
    }
    log().info("Serving {} through io_uring ({} queues of {} entries)", mountPoint_, queues, ringEntries);
  } catch (const Error& error) {
    log().error("Serving {} through /dev/fuse: the kernel refused io_uring ({})", mountPoint_, error.description());
  }
}

void KernelSession::serveEntry(std::shared_ptr<RingEntry> entry) {
  // The request joined as /dev/fuse gives it, header first; a WRITE's data
  // stays in the entry's payload buffer for the volume.
  thread_local std::vector<std::byte> joined;
  auto request = entry->begin();
  if (!request) {
    fuse_in_header header = entry->requestHeader();
    log().error("Ring request {} of {} bytes does not fit its entry", header.unique, header.len);
    fuse_out_header out{};
    out.unique = header.unique;
    out.error = -EIO;
    entry->answer(out, {});
    return;
  }
  const fuse_in_header& header = request->header;
  std::size_t head = sizeof header + request->fixed.size();
  bool write = header.opcode == FUSE_WRITE && request->fixed.size() >= sizeof(fuse_write_in);
  std::size_t size = write ? head : head + request->variable.size();
  if (joined.size() < size) joined.resize(size);
  std::memcpy(joined.data(), &header, sizeof header);
  std::memcpy(joined.data() + sizeof header, request->fixed.data(), request->fixed.size());
  // Interrupts come through /dev/fuse only; one in an entry is refused, not
  // answered as if it came from a descriptor.
  if (header.opcode == FUSE_INTERRUPT) {
    fuse_out_header out{};
    out.unique = header.unique;
    out.error = -ENOSYS;
    entry->answer(out, {});
    return;
  }
  bool answerOwed = header.opcode != FUSE_FORGET && header.opcode != FUSE_BATCH_FORGET &&
                    header.opcode != FUSE_NOTIFY_REPLY;
  if (write) {
    // The volume gets the data where the kernel put it; the entry goes back
    // only once the volume has let go of it.
    struct Hold {
      explicit Hold(std::shared_ptr<RingEntry> entry) : entry(std::move(entry)) {}
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;
      ~Hold() { entry->releasePayload(); }
      std::shared_ptr<RingEntry> entry;
    };
    entry->holdPayload();
    auto hold = std::make_shared<Hold>(entry);
    std::shared_ptr<const void> owner(hold, request->variable.data());
    hold.reset();
    dispatch(nullptr, Body(joined.data(), size), request->variable, std::move(owner), entry);
    return;
  }
  if (!request->variable.empty()) std::memcpy(joined.data() + head, request->variable.data(), request->variable.size());
  dispatch(nullptr, Body(joined.data(), size), {}, {}, answerOwed ? entry : nullptr);
  if (!answerOwed) {
    // None of these is answered; the entry still goes back to the kernel.
    fuse_out_header out{};
    out.unique = header.unique;
    entry->answer(out, {});
  }
}

void KernelSession::supervise() {
  for (auto& reader : readers_) reader.join();
  readers_.clear();
  // INIT, which starts the rings, came through a reader: none starts now.
  std::unique_ptr<KernelRing> ring;
  {
    std::lock_guard guard(ringLock_);
    ring = std::move(ring_);
  }
  if (ring) {
    // Callers waiting in entries are told the connection went, as teardown()
    // tells the others, while the queues can still commit it.
    std::vector<KernelRequestRef> inEntries;
    {
      std::lock_guard guard(pendingLock_);
      for (auto& [unique, request] : pending_)
        if (request->entry) inEntries.push_back(request);
    }
    for (auto& request : inEntries) replyError(request, ENOTCONN);
    ring->stop();
    ring->join();
  }
  teardown();
  {
    std::lock_guard guard(stateLock_);
    ended_ = true;
  }
  stateChanged_.notify_all();
  log().info("Unmounted {}", mountPoint_);
}

void KernelSession::answerQueuedAsGone() {
  // Closing the device ends what is still queued as aborted; its callers get
  // what every later one gets instead. Bounded, as callers may keep coming
  // until the close.
  constexpr int bound = 4096;
  std::vector<std::byte> buffer(writeHeadSize + writeBuffers().size());
  for (auto& channel : channels_) {
    for (int answered = 0; answered < bound;) {
      ssize_t count = ::read(channel->fd(), buffer.data(), buffer.size());
      if (count < 0 && (errno == EINTR || errno == ENOENT)) continue;
      // EAGAIN: nothing left; ENODEV: unmounted.
      if (count < static_cast<ssize_t>(sizeof(fuse_in_header))) break;
      fuse_in_header header;
      std::memcpy(&header, buffer.data(), sizeof header);
      if (header.opcode == FUSE_FORGET || header.opcode == FUSE_BATCH_FORGET || header.opcode == FUSE_NOTIFY_REPLY ||
          header.opcode == FUSE_INTERRUPT)
        continue;
      fuse_out_header out{};
      out.unique = header.unique;
      out.len = sizeof out;
      out.error = -ENOTCONN;
      iovec part{&out, sizeof out};
      channel->write(&part, 1);
      ++answered;
    }
  }
}

void KernelSession::teardown() {
  // Callers still waiting are told the connection went (a connection closed
  // under them would say aborted); replies the volume sends later find their
  // requests answered.
  std::unordered_map<std::uint64_t, KernelRequestRef> waiting;
  {
    std::lock_guard guard(pendingLock_);
    waiting.swap(pending_);
  }
  for (auto& [unique, request] : waiting) replyError(request, ENOTCONN);
  answerQueuedAsGone();
  for (auto& channel : channels_) channel->close();

  // What the kernel never released or forgot, closed and reclaimed as it would have been.
  std::vector<std::shared_ptr<OpenHandle>> open;
  {
    std::lock_guard guard(handlesLock_);
    for (auto& [fh, handle] : handles_) open.push_back(handle);
    handles_.clear();
    for (auto& [nodeid, hold] : holds_) open.push_back(hold);
    holds_.clear();
  }
  struct Countdown {
    std::mutex lock;
    std::condition_variable done;
    std::size_t remaining = 0;
    void finish() {
      std::lock_guard guard(lock);
      if (--remaining == 0) done.notify_all();
    }
    void wait(const char* what) {
      std::unique_lock guard(lock);
      if (!done.wait_for(guard, lifecycleTimeout, [&] { return remaining == 0; }))
        log().error("The volume did not answer {} {} times", what, remaining);
    }
  };
  auto closes = std::make_shared<Countdown>();
  closes->remaining = open.size() + 1;
  for (auto& handle : open) closeHandle(handle, [closes](std::optional<Error>) { closes->finish(); });
  closes->finish();
  closes->wait("closes");

  auto items = nodes_.takeAll();
  auto reclaims = std::make_shared<Countdown>();
  reclaims->remaining = items.size() + 1;
  for (auto& item : items) {
    invoke<>([&](Reply<> reply) { operations_->reclaimItem(item, std::move(reply)); },
             Reply<>([reclaims](std::optional<Error>) { reclaims->finish(); }));
  }
  reclaims->finish();
  reclaims->wait("reclaims");

  std::optional<Error> error;
  if (!callAndWait<>([this](Reply<> reply) { operations_->unmount(std::move(reply)); }, error) && error)
    log().error("Volume unmount failed: {}", error->description());
  if (!callAndWait<>([this](Reply<> reply) { operations_->deactivate(0, std::move(reply)); }, error) && error)
    log().error("Volume deactivation failed: {}", error->description());
}

} // namespace fskit::kernel
