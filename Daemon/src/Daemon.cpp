#include "ZVDaemon/Daemon.h"

#include "ZVDaemon/DeviceUsers.h"

#include "Common/Logger.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/URL.h"
#include "ZVXPC/XPCPeer.h"

#include "ZVFoundation/Result.h"

#include "concurrency/BlockOn.h"
#include "diskarbitration/Disk.h"
#include "support/LoopDeviceName.h"
#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace ZVDaemon {

namespace Protocol = ZVXPC::XPCProtocol;
using ZVFoundation::DiskImage;

namespace {

const oslog::Logger& daemonLog() { return ZVCommon::Logger::daemon(); }

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.string());
  return parts;
}

// A path the attach step may answer: exactly "/", "dev" and a loop device's name.
std::optional<std::string> deviceName(const std::filesystem::path& device) {
  auto parts = components(device);
  if (parts.size() != 3 || parts[0] != "/" || parts[1] != "dev" || !parts[2].starts_with("loop")) return std::nullopt;
  return parts[2];
}

// What the node was before it was given away.
struct NodeState {
  dev_t device = 0;
  uid_t user = 0;
  gid_t group = 0;
  mode_t mode = 0660;
};

// Writes the identifier's 16 bytes at the start of the block device and gives the node to
// `owner` alone, on one descriptor so that both reach the same node.
void initializeDevice(const std::filesystem::path& device, const ZVXPC::UUID& identifier, uid_t owner,
                      NodeState& before, bool& modeFailed) {
  modeFailed = false;
  support::UniqueFd fd(::open(device.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), device.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), device.string());
  if (!S_ISBLK(info.st_mode)) throw std::system_error(ENOTBLK, std::generic_category(), device.string());
  before = NodeState{info.st_rdev, info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777)};
  const auto& bytes = identifier.bytes();
  ssize_t written;
  do {
    written = ::pwrite(fd.get(), bytes.data(), bytes.size(), 0);
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw std::system_error(errno, std::generic_category(), device.string());
  if (written != static_cast<ssize_t>(bytes.size()) || ::fsync(fd.get()) != 0) {
    throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), device.string());
  }
  // Mode first: for a moment the node is nobody's but root's, never another user's.
  if (::fchmod(fd.get(), Daemon::kDeviceMode) != 0 || ::fchown(fd.get(), owner, 0) != 0) {
    modeFailed = true;
    int error = errno;
    ::fchmod(fd.get(), before.mode);
    throw std::system_error(error, std::generic_category(), device.string());
  }
}

// The node a released device goes back to when what it was is no longer known: the
// system's own owner and mode of a loop device.
NodeState standardNode(dev_t device) {
  gid_t disk = 0;
  if (const group* entry = ::getgrnam("disk")) disk = entry->gr_gid;
  return NodeState{device, 0, disk, 0660};
}

// The file a loop device carries, as the kernel has it; empty when it is detached.
std::string backingFile(const std::string& device) {
  std::ifstream backing("/sys/block/" + device + "/loop/backing_file");
  std::string file;
  std::getline(backing, file);
  return file;
}

// The devices that carry one of our images: device name to image name.
std::map<std::string, std::string> carriedImages(const ImageDirectory& images) {
  std::map<std::string, std::string> carried;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const std::string name = entry.path().filename().string();
    if (!support::isLoopDeviceName(name)) continue;
    if (auto image = images.ownedImageName(backingFile(name))) carried.emplace(name, *image);
  }
  return carried;
}

std::string currentUser(const std::shared_ptr<const ZVXPC::XPCPeer>& peer) {
  return peer ? std::to_string(peer->uid) : std::string("unknown");
}

} // namespace

Daemon::Daemon(Configuration configuration)
    : configuration_(std::move(configuration)), images_(configuration_.imageDirectory) {}

Daemon::~Daemon() {
  if (reconciler_.joinable()) {
    stopping_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    reconciler_.join();
  }
}

bool Daemon::isLoopDeviceName(std::string_view name) { return support::isLoopDeviceName(name); }

void Daemon::registerHandlers(ZVXPC::XPCMessageRouter& router) {
  router.registerPath(Protocol::ActivateDevice::path,
                      [this](Protocol::ActivateDevice::Message message) { return activateDevice(std::move(message)); });
  router.registerPath(Protocol::DeactivateDevice::path, [this](Protocol::DeactivateDevice::Message message) {
    return deactivateDevice(std::move(message));
  });
  router.registerPath(Protocol::CreateMountPoint::path, [this](Protocol::CreateMountPoint::Message message) {
    return createMountPoint(std::move(message));
  });
}

concurrency::Task<Protocol::ActivateDevice::Reply> Daemon::activateDevice(Protocol::ActivateDevice::Message message) {
  const std::string identifier = message.identifier.uuidString();
  daemonLog().info("Activate device for volume {}", identifier);
  const std::shared_ptr<const ZVXPC::XPCPeer> peer = ZVXPC::XPCPeer::current();
  if (!peer) {
    daemonLog().error("Failed to attach device: the requester is unknown");
    throw Protocol::ActivateDevice::Error::attachingDiskImageFailed;
  }
  if (peer->uid != 0) {
    std::size_t held = 0;
    std::vector<DeviceRecord> gone;
    {
      std::lock_guard guard(ledgerLock_);
      for (const auto& [name, record] : devices_) held += record.owner == peer->uid;
      if (held >= configuration_.maxDevicesPerUser) {
        // A device someone else detached no longer counts, even while its requester runs.
        for (auto entry = devices_.begin(); entry != devices_.end();) {
          if (entry->second.owner == peer->uid && !carriesItsImage(entry->second)) {
            gone.push_back(std::move(entry->second));
            entry = devices_.erase(entry);
            --held;
          } else {
            ++entry;
          }
        }
      }
    }
    for (const auto& record : gone) forgetDetached(record);
    if (held >= configuration_.maxDevicesPerUser) {
      daemonLog().error("Failed to attach device: user {} holds {} devices already", peer->uid, held);
      throw Protocol::ActivateDevice::Error::attachingDiskImageFailed;
    }
  }
  const std::filesystem::path image = images_.imagePath(message.identifier);
  const std::filesystem::path tool = configuration_.diskImageTool;

  std::exception_ptr failure;
  bool created = false;
  std::filesystem::path device;
  try {
    images_.prepare();
    auto creating = DiskImage::create(image, kImageSize, tool);
    co_await std::move(creating);
    created = true;
    auto attaching = DiskImage::attach(image, tool);
    device = co_await std::move(attaching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    daemonLog().error("Failed to attach device: {}", ZVXPC::describe(failure));
    if (created) ::unlink(image.c_str());
    throw Protocol::ActivateDevice::Error::attachingDiskImageFailed;
  }

  std::optional<std::string> name = deviceName(device);
  if (!name) {
    daemonLog().error("Unexpected device path: {}", device.string());
    // Nothing the tool said names a device we may touch; the image, at least, goes.
    ::unlink(image.c_str());
    throw Protocol::ActivateDevice::Error::initializingDeviceFailed;
  }

  bool modeFailed = false;
  int modeError = 0;
  NodeState before;
  try {
    initializeDevice(device, message.identifier, peer->uid, before, modeFailed);
  } catch (const std::system_error& error) {
    failure = std::current_exception();
    modeError = error.code().value();
  }
  if (failure) {
    if (modeFailed) daemonLog().error("Failed to change device mode: {}", modeError);
    else daemonLog().error("Failed to write volume identifier to device: {}", ZVXPC::describe(failure));
    auto releasing = release(*name, image);
    co_await std::move(releasing);
    throw Protocol::ActivateDevice::Error::initializingDeviceFailed;
  }

  std::optional<DeviceRecord> replaced;
  {
    DeviceRecord record;
    record.name = *name;
    record.imageName = image.filename().string();
    record.device = before.device;
    record.owner = peer->uid;
    record.nodeUser = before.user;
    record.nodeGroup = before.group;
    record.nodeMode = before.mode;
    record.requester = Requester{peer->uid, peer->pid, peer->process};
    std::lock_guard guard(ledgerLock_);
    if (auto found = devices_.find(*name); found != devices_.end()) replaced = std::move(found->second);
    record.generation = ++generations_;
    devices_.insert_or_assign(*name, std::move(record));
  }
  if (replaced) {
    // The number came back to us, so its earlier device went without us: its image stays no more.
    daemonLog().error("Device {} was released by someone else; its image {} goes", *name, replaced->imageName);
    removeImageUnlessCarried(replaced->imageName);
  }
  // The reconciler watches the new requester from now on.
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  }
  daemonLog().info("Activated device {} for volume {}", *name, identifier);
  co_return Protocol::ActivateDevice::Reply{*name};
}

concurrency::Task<void> Daemon::release(std::string bsdName, std::filesystem::path image) {
  std::exception_ptr ignored;
  try {
    auto detaching = DiskImage::detach(bsdName, configuration_.diskImageTool);
    co_await std::move(detaching);
  } catch (...) {
    ignored = std::current_exception();
  }
  ::unlink(image.c_str());
}

concurrency::Task<void> Daemon::deactivateDevice(Protocol::DeactivateDevice::Message message) {
  const std::string bsdName = message.bsdName;
  daemonLog().info("Deactivate device {}", bsdName);
  const std::filesystem::path tool = configuration_.diskImageTool;

  // Only a device backed by one of our own images is ours to detach; a name that is no loop
  // device never reaches the tool, where it could pass for an option.
  if (!isLoopDeviceName(bsdName)) {
    daemonLog().error("Failed to detach device: \"{}\" is not a loop device", bsdName);
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }
  // Only the process that asked for the device, or one that has it open (the module of its
  // volume), of its user or root; once its volume has it, root alone. A loop number is
  // reused as soon as it is free, so a late request of an earlier owner must not reach the
  // device that now has the number.
  const std::shared_ptr<const ZVXPC::XPCPeer> peer = ZVXPC::XPCPeer::current();
  std::optional<DeviceRecord> claimed;
  std::string refusal;
  {
    std::lock_guard guard(ledgerLock_);
    auto found = devices_.find(bsdName);
    if (!peer) {
      refusal = "the requester is unknown";
    } else if (found == devices_.end()) {
      refusal = bsdName + " is not a device this daemon made, or it is gone";
    } else {
      const DeviceRecord& record = found->second;
      const support::UniqueFd* process = peer->process.get();
      bool requester = record.requester.isSameProcess(process, peer->pid);
      bool holder = !requester && process && *process &&
                    (DeviceUsers::holds(peer->pid, process->get(), record.device) ||
                     std::any_of(record.holders.begin(), record.holders.end(), [&](const Requester& held) {
                       return held.isSameProcess(process, peer->pid);
                     }));
      if (!requester && !holder) refusal = bsdName + " was not made for this process and it does not use it";
      else if (peer->uid != 0 && peer->uid != record.owner) refusal = bsdName + " belongs to another user";
      else if (peer->uid != 0 && record.handed) refusal = bsdName + " belongs to its mounted volume";
      if (refusal.empty()) {
        claimed = record;
        devices_.erase(found);
      }
    }
  }
  if (!claimed) {
    daemonLog().error("Failed to detach device: refused for user {}: {}", currentUser(peer), refusal);
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }
  auto unclaim = [&] {
    std::lock_guard guard(ledgerLock_);
    devices_.emplace(claimed->name, *claimed);
  };

  // Looked up first: a detached device is no longer in the tool's list.
  auto lookingUp = ZVFoundation::Result<std::optional<std::filesystem::path>>::catching(
      [&] { return DiskImage::url(bsdName, tool); });
  auto lookup = co_await std::move(lookingUp);
  if (lookup.isFailure()) {
    unclaim();
    daemonLog().error("Failed to detach device: {}", ZVXPC::describe(lookup.error()));
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }
  const std::optional<std::filesystem::path> image = lookup.get();
  std::optional<std::string> imageName = image ? images_.ownedImageName(*image) : std::nullopt;
  if (!imageName || *imageName != claimed->imageName) {
    if (carriesItsImage(*claimed)) {
      // The tool did not see what the kernel has: the device is still ours to release later.
      unclaim();
    } else {
      // Not the image this daemon attached there: someone else's device now has the number.
      forgetDetached(*claimed);
    }
    daemonLog().error("Failed to detach device: {} is not backed by an image of this daemon", bsdName);
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }

  daemonLog().info("Detach device");
  // Given back before it is free for others: never after, when another may have it.
  restoreNode(*claimed);
  std::exception_ptr failure;
  try {
    auto detaching = DiskImage::detach(bsdName, tool);
    co_await std::move(detaching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    unclaim();
    daemonLog().error("Failed to detach device: {}", ZVXPC::describe(failure));
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }

  daemonLog().info("Remove disk image {}", ZVXPC::URL::fileURL(image->string()).absoluteString());
  try {
    images_.remove(*imageName);
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to remove disk image: {}", error.what());
    throw Protocol::DeactivateDevice::Error::removingDiskImageFailed;
  }
}

concurrency::Task<void> Daemon::createMountPoint(Protocol::CreateMountPoint::Message message) {
  using Error = Protocol::CreateMountPoint::Error;
  const std::string path = message.mountPoint.path();
  daemonLog().info("Create mount point {}", path);
  if (!message.mountPoint.isFileURL()) {
    daemonLog().error("Mount point is not a file URL");
    throw Error::unsupportedMountPoint;
  }
  // Exactly the volumes directory's components and one name that is neither "." nor "..".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  auto parts = components(trimmed);
  auto root = components(configuration_.volumesDirectory);
  if (parts.size() != root.size() + 1 || !std::equal(root.begin(), root.end(), parts.begin()) ||
      parts.back().empty() || parts.back() == "." || parts.back() == "..") {
    daemonLog().error("Mount point is not in /Volumes");
    throw Error::unsupportedMountPoint;
  }
  const std::string name = parts.back();
  // A user's mount point is the user's own: nobody sets one up for someone else.
  const std::shared_ptr<const ZVXPC::XPCPeer> peer = ZVXPC::XPCPeer::current();
  if (!peer || (peer->uid != 0 && peer->uid != message.userIdentifier)) {
    daemonLog().error("Mount point {} asked for user {} by user {}", path, message.userIdentifier, currentUser(peer));
    throw Error::creatingMountPointFailed;
  }
  const Requester requester{peer->uid, peer->pid, peer->process};

  std::error_code ignored;
  if (std::filesystem::create_directories(configuration_.volumesDirectory, ignored)) {
    ::chmod(configuration_.volumesDirectory.c_str(), 0755);
  }
  support::UniqueFd volumes(::open(configuration_.volumesDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!volumes) {
    daemonLog().error("Failed to create mount point: {}",
                std::system_error(errno, std::generic_category(), configuration_.volumesDirectory.string()).what());
    throw Error::creatingMountPointFailed;
  }
  if (::mkdirat(volumes.get(), name.c_str(), 0755) != 0) {
    int error = errno;
    struct stat existing {};
    if (error != EEXIST || ::fstatat(volumes.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(existing.st_mode)) {
      daemonLog().error("Failed to create mount point: {}", std::system_error(error, std::generic_category(), path).what());
      throw Error::creatingMountPointFailed;
    }
    {
      // One this daemon made for an earlier attempt of the same user, with nothing mounted
      // on it now: the new attempt takes it over.
      std::lock_guard guard(ledgerLock_);
      auto found = mountPoints_.find(name);
      struct stat made {};
      if (found != mountPoints_.end() && found->second.user == message.userIdentifier &&
          ::fstat(found->second.directory->get(), &made) == 0 && made.st_ino == existing.st_ino &&
          made.st_dev == existing.st_dev &&
          !diskarbitration::isMountPoint((std::filesystem::canonical(configuration_.volumesDirectory, ignored) / name)
                                             .string(),
                                         "/proc/self/mountinfo") &&
          ::fchmod(found->second.directory->get(), 0755) == 0 &&
          ::fchown(found->second.directory->get(), message.userIdentifier, message.groupIdentifier) == 0) {
        found->second.requester = requester;
        found->second.handed = false;
        co_return;
      }
    }
    // An existing directory, maybe a mounted volume's root, is never handed to another owner.
    if (existing.st_uid != message.userIdentifier || existing.st_gid != message.groupIdentifier) {
      daemonLog().error("Mount point {} already exists and belongs to user {}", path, existing.st_uid);
      throw Error::creatingMountPointFailed;
    }
    co_return;
  }
  if (::fchownat(volumes.get(), name.c_str(), message.userIdentifier, message.groupIdentifier, AT_SYMLINK_NOFOLLOW) !=
      0) {
    int error = errno;
    daemonLog().error("Failed to change owner of mount point: {}", error);
    ::unlinkat(volumes.get(), name.c_str(), AT_REMOVEDIR); // only while still empty
    throw Error::creatingMountPointFailed;
  }
  auto directory = std::make_shared<const support::UniqueFd>(
      ::openat(volumes.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (*directory) {
    std::lock_guard guard(ledgerLock_);
    mountPoints_.insert_or_assign(name, MountPointRecord{name, directory, message.userIdentifier, requester, false});
  }
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }
}

bool Daemon::releaseNow(const DeviceRecord& record) {
  if (!carriesItsImage(record)) {
    // Detaching by number would reach whatever has the number now.
    forgetDetached(record);
    return true;
  }
  restoreNode(record);
  std::exception_ptr failure;
  try {
    concurrency::blockOn(DiskImage::detach(record.name, configuration_.diskImageTool));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    daemonLog().error("Failed to release device {}: {}", record.name, ZVXPC::describe(failure));
    return false;
  }
  try {
    images_.remove(record.imageName);
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to remove disk image: {}", error.what());
  }
  daemonLog().info("Released device {}", record.name);
  return true;
}

void Daemon::restoreNode(const DeviceRecord& record) const {
  const std::string node = "/dev/" + record.name;
  support::UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISBLK(info.st_mode) || info.st_rdev != record.device) {
    daemonLog().error("Failed to give {} back to its owner: not the node it was", node);
    return;
  }
  if (::fchown(fd.get(), record.nodeUser, record.nodeGroup) != 0 || ::fchmod(fd.get(), record.nodeMode) != 0) {
    daemonLog().error("Failed to give {} back to its owner: {}", node, std::strerror(errno));
  }
}

bool Daemon::carriesItsImage(const DeviceRecord& record) const {
  std::string file = backingFile(record.name);
  // Still ours when only its name is gone from the directory.
  constexpr std::string_view deleted = " (deleted)";
  if (file.ends_with(deleted)) file.resize(file.size() - deleted.size());
  std::optional<std::string> image = images_.ownedImageName(file);
  return image && *image == record.imageName;
}

void Daemon::forgetDetached(const DeviceRecord& record) {
  daemonLog().error("Device {} no longer carries its image {}: it was released by someone else", record.name,
                    record.imageName);
  if (backingFile(record.name).empty()) restoreNode(record);
  removeImageUnlessCarried(record.imageName);
}

void Daemon::removeImageUnlessCarried(const std::string& imageName) const {
  for (const auto& [device, image] : carriedImages(images_)) {
    if (image == imageName) return;
  }
  try {
    images_.remove(imageName);
    daemonLog().info("Removed disk image {}", imageName);
  } catch (const std::system_error& error) {
    if (error.code().value() != ENOENT) daemonLog().error("Failed to remove disk image: {}", error.what());
  }
}

void Daemon::reconcile(bool starting) {
  if (starting) adoptLeftovers();
  // The devices whose requester has ended are noted under the ledger, but looked for in
  // every process's descriptors outside it: that search grows with the processes and the
  // devices, and requests must not wait for it.
  std::map<std::string, std::uint64_t> unattended;
  std::set<dev_t> wanted;
  {
    std::lock_guard guard(ledgerLock_);
    for (const auto& [name, record] : devices_) {
      if (record.requester.alive()) continue;
      unattended.emplace(name, record.generation);
      wanted.insert(record.device);
    }
  }
  const std::map<dev_t, std::vector<pid_t>> found = DeviceUsers::holders(wanted);
  std::vector<DeviceRecord> ended;
  {
    std::lock_guard guard(ledgerLock_);
    for (auto entry = devices_.begin(); entry != devices_.end();) {
      DeviceRecord& record = entry->second;
      auto noted = unattended.find(entry->first);
      // A record made since the search is looked at on the next pass.
      if (record.requester.alive() || noted == unattended.end() || noted->second != record.generation) {
        ++entry;
        continue;
      }
      // A device someone else detached is no longer this record's, whoever holds its number now.
      auto holding = carriesItsImage(record) ? found.find(record.device) : found.end();
      if (holding != found.end()) {
        if (!record.handed) {
          // Its volume's module may close the device before it asks for its release.
          for (pid_t pid : holding->second) {
            auto process = std::make_shared<const support::UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            if (*process) record.holders.push_back(Requester{0, pid, process});
          }
        }
        record.handed = true;
        ++entry;
      } else {
        ended.push_back(record);
        entry = devices_.erase(entry);
      }
    }
  }
  for (auto& record : ended) {
    daemonLog().info("Device {} of user {} is used by nobody any more", record.name, record.owner);
    if (!releaseNow(record)) {
      record.handed = true; // tried again on a later pass
      std::lock_guard guard(ledgerLock_);
      devices_.emplace(record.name, record);
    }
  }
  reconcileMountPoints();
}

void Daemon::reconcileMountPoints() {
  std::error_code error;
  const std::filesystem::path volumes = std::filesystem::canonical(configuration_.volumesDirectory, error);
  if (error) return;
  support::UniqueFd parent(::open(volumes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  std::lock_guard guard(ledgerLock_);
  for (auto entry = mountPoints_.begin(); entry != mountPoints_.end();) {
    MountPointRecord& record = entry->second;
    if (record.requester.alive()) {
      ++entry;
      continue;
    }
    const int directory = record.directory->get();
    if (diskarbitration::isMountPoint((volumes / record.name).string(), "/proc/self/mountinfo")) {
      if (!record.handed) {
        // Under its volume the directory is root's and closed: should the volume go, whoever
        // still writes there is refused instead of writing into the bare directory.
        record.handed = true;
        if (::fchown(directory, 0, 0) != 0 || ::fchmod(directory, 0) != 0) {
          daemonLog().error("Failed to close mount point {}: {}", record.name, std::strerror(errno));
        }
      }
      ++entry;
      continue;
    }
    // Removed only while it is the directory this daemon made, and empty.
    struct stat made {}, current {};
    if (::fstat(directory, &made) == 0 && ::fstatat(parent.get(), record.name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_ino == current.st_ino && made.st_dev == current.st_dev) {
      if (::unlinkat(parent.get(), record.name.c_str(), AT_REMOVEDIR) == 0) {
        daemonLog().info("Removed mount point {}", (volumes / record.name).string());
      } else if (record.handed) {
        // Not empty: it goes back to its user.
        ::fchown(directory, record.user, static_cast<gid_t>(-1));
        ::fchmod(directory, 0755);
      }
    }
    entry = mountPoints_.erase(entry);
  }
}

void Daemon::adoptLeftovers() {
  // Devices backed by our images that no record knows: an earlier run made them.
  std::set<std::string> backed;
  std::error_code error;
  for (const auto& [name, image] : carriedImages(images_)) {
    backed.insert(image);
    struct stat node {};
    if (::stat(("/dev/" + name).c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) continue;
    std::lock_guard guard(ledgerLock_);
    if (devices_.contains(name)) continue;
    NodeState standard = standardNode(node.st_rdev);
    DeviceRecord record;
    record.name = name;
    record.imageName = image;
    record.device = node.st_rdev;
    record.owner = node.st_uid;
    record.nodeUser = standard.user;
    record.nodeGroup = standard.group;
    record.nodeMode = standard.mode;
    record.handed = true;
    record.generation = ++generations_;
    daemonLog().info("Found device {} of an earlier run", name);
    devices_.emplace(name, std::move(record));
  }
  // Images without a device.
  for (const auto& entry : std::filesystem::directory_iterator(images_.path(), error)) {
    std::optional<std::string> imageName = images_.ownedImageName(entry.path());
    if (!imageName || backed.contains(*imageName)) continue;
    try {
      images_.remove(*imageName);
      daemonLog().info("Removed disk image {} of an earlier run", *imageName);
    } catch (const std::system_error& failure) {
      daemonLog().error("Failed to remove disk image: {}", failure.what());
    }
  }
}

void Daemon::startReconciling() {
  images_.prepare();
  claim_ = images_.claim();
  reconcile(true);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
  reconciler_ = std::thread([this] { watch(); });
}

void Daemon::watch() {
  // The mount table signals each change; requesters signal their end.
  support::UniqueFd mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  for (;;) {
    std::vector<std::shared_ptr<const support::UniqueFd>> requesters;
    bool waiting = false;
    {
      std::lock_guard guard(ledgerLock_);
      // An ended requester's descriptor stays readable: watched, it would
      // wake this loop at once, again and again, for as long as its volume
      // keeps the record.
      for (const auto& [name, record] : devices_) {
        waiting = true;
        if (record.requester.alive()) requesters.push_back(record.requester.process);
      }
      for (const auto& [name, record] : mountPoints_) {
        waiting = true;
        if (record.requester.alive()) requesters.push_back(record.requester.process);
      }
    }
    std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}};
    if (mounts) watched.push_back({mounts.get(), POLLPRI, 0});
    for (const auto& process : requesters) watched.push_back({process->get(), POLLIN, 0});
    // Devices handed to a volume are looked at again every few seconds: the end of the
    // process holding one shows nowhere else.
    int ready = ::poll(watched.data(), watched.size(), waiting ? 2000 : -1);
    if (ready < 0 && errno != EINTR) return;
    if (watched[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      if (stopping_.load()) return;
    }
    if (mounts && (watched[1].revents & (POLLPRI | POLLERR))) {
      char buffer[4096];
      ::lseek(mounts.get(), 0, SEEK_SET);
      while (::read(mounts.get(), buffer, sizeof buffer) > 0) {
      }
    }
    reconcile();
  }
}

} // namespace ZVDaemon
