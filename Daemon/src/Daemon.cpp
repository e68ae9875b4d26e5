#include "ZVDaemon/Daemon.h"

#include "ZVDaemon/DescriptorBudget.h"
#include "ZVDaemon/ReleaseRule.h"

#include "Common/Logger.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/URL.h"

#include "privileged/DeviceHolder.h"
#include "privileged/LoopDevice.h"
#include "privileged/LoopFiles.h"
#include "privileged/LoopLifetime.h"
#include "privileged/LoopNode.h"
#include "privileged/ProcFs.h"

#include "support/LoopDeviceName.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace ZVDaemon {

namespace Protocol = ZVXPC::XPCProtocol;
using privileged::LoopDevice;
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

std::string currentUser(const std::shared_ptr<const ZVXPC::XPCPeer>& peer) {
  return peer ? std::to_string(peer->uid) : std::string("unknown");
}

privileged::LoopNode::Owner ownerOf(const NodeState& state) { return {state.user, state.group, state.mode}; }

// What became of a recorded device.
enum class Found { ours, gone, unknown };

// The device of `record`, opened, while it still carries the image it was made with.
Found findDevice(const DeviceRecord& record, std::optional<LoopDevice>& opened) {
  try {
    opened.emplace(LoopDevice::open("/dev/" + record.name, O_RDONLY));
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    return code == ENXIO || code == ENOENT || code == ENOTBLK ? Found::gone : Found::unknown;
  }
  if (opened->number() != record.device || opened->backingDevice() != record.image.device ||
      opened->backingInode() != record.image.inode) {
    opened.reset();
    return Found::gone;
  }
  return Found::ours;
}

// Writes the identifier's 16 bytes at the start of the device.
void writeIdentifier(const LoopDevice& device, const ZVXPC::UUID& identifier) {
  const auto& bytes = identifier.bytes();
  ssize_t written;
  do {
    written = ::pwrite(device.fd(), bytes.data(), bytes.size(), 0);
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw std::system_error(errno, std::generic_category(), device.path());
  if (written != static_cast<ssize_t>(bytes.size()) || ::fsync(device.fd()) != 0) {
    throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), device.path());
  }
}

privileged::NodeIdentity nodeOf(const LoopDevice& device) {
  struct stat status {};
  if (::fstat(device.fd(), &status) != 0) throw std::system_error(errno, std::generic_category(), device.path());
  return {status.st_dev, status.st_ino};
}

// Detaches a device this daemon made and got no further with: it is the only holder, so
// the device goes as `device` closes.
void undo(const LoopDevice& device) {
  try {
    privileged::LoopLifetime::detach(device);
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to release device {}: {}", device.path(), error.what());
  }
}

} // namespace

Daemon::Daemon(Configuration configuration)
    : configuration_(std::move(configuration)), images_(configuration_.imageDirectory),
      volumes_(configuration_.volumesDirectory) {}

Daemon::~Daemon() {
  if (reconciler_.joinable()) {
    stopping_.store(true);
    wake();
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

void Daemon::wake() const {
  if (!wake_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

// Devices.

DeviceLedger::Ticket Daemon::reserve(const ZVXPC::XPCPeer& peer, const std::string& imageName) {
  const DeviceLedger::Limits limits{configuration_.maxDevicesPerUser, DescriptorBudget::volumes()};
  for (bool looked = false;; looked = true) {
    std::variant<DeviceLedger::Ticket, DeviceLedger::Refusal> reserved;
    std::size_t held = 0, volumes = 0;
    {
      std::lock_guard guard(deviceLock_);
      reserved = devices_.reserve(peer.uid, imageName, limits);
      held = devices_.heldBy(peer.uid);
      volumes = devices_.volumes();
    }
    if (auto* ticket = std::get_if<DeviceLedger::Ticket>(&reserved)) return *ticket;
    const bool userBound = std::get<DeviceLedger::Refusal>(reserved) == DeviceLedger::Refusal::userHoldsEnough;
    if (!looked) {
      // A device whose requester ended unseen, or whose volume went, counts no more.
      reconcileDevices();
      continue;
    }
    if (userBound) {
      daemonLog().error("Failed to attach device: user {} holds {} devices already", peer.uid, held);
    } else {
      daemonLog().error("Failed to attach device: too many volumes: {} are set up, as many as zvdaemon's descriptors "
                        "carry ({})",
                        volumes, limits.volumes);
    }
    throw Protocol::ActivateDevice::Error::attachingDiskImageFailed;
  }
}

concurrency::Task<Protocol::ActivateDevice::Reply> Daemon::activateDevice(Protocol::ActivateDevice::Message message) {
  const std::string identifier = message.identifier.uuidString();
  daemonLog().info("Activate device for volume {}", identifier);
  const std::shared_ptr<const ZVXPC::XPCPeer> peer = ZVXPC::XPCPeer::current();
  if (!peer) {
    daemonLog().error("Failed to attach device: the requester is unknown");
    throw Protocol::ActivateDevice::Error::attachingDiskImageFailed;
  }
  // Taken before the first suspension: requests running at once each see the others' places.
  const std::string imageName = images_.imagePath(message.identifier).filename().string();
  const DeviceLedger::Ticket ticket = reserve(*peer, imageName);

  std::exception_ptr failure;
  std::optional<Protocol::ActivateDevice::Reply> reply;
  try {
    auto activating = activate(ticket, message.identifier, peer);
    reply = co_await std::move(activating);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // The place of an activation that made no device is free again; a recorded one is gone already.
    std::lock_guard guard(deviceLock_);
    devices_.cancel(ticket);
  }
  if (failure) std::rethrow_exception(failure);
  co_return *reply;
}

concurrency::Task<Protocol::ActivateDevice::Reply> Daemon::activate(DeviceLedger::Ticket ticket,
                                                                    ZVXPC::UUID identifier,
                                                                    std::shared_ptr<const ZVXPC::XPCPeer> peer) {
  const std::filesystem::path image = images_.imagePath(identifier);
  const std::string imageName = image.filename().string();
  const std::filesystem::path tool = configuration_.diskImageTool;

  std::exception_ptr failure;
  bool created = false;
  std::filesystem::path path;
  try {
    images_.prepare();
    auto creating = DiskImage::create(image, kImageSize, tool);
    co_await std::move(creating);
    created = true;
    auto attaching = DiskImage::attach(image, tool);
    path = co_await std::move(attaching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    daemonLog().error("Failed to attach device: {}", ZVXPC::describe(failure));
    if (created) removeImage(imageName);
    throw Protocol::ActivateDevice::Error::attachingDiskImageFailed;
  }
  const std::optional<std::string> name = deviceName(path);
  if (!name) {
    daemonLog().error("Unexpected device path: {}", path.string());
    // Nothing the tool said names a device we may touch; the image, at least, goes.
    removeImage(imageName);
    throw Protocol::ActivateDevice::Error::initializingDeviceFailed;
  }

  // Opened once and judged on that descriptor: the device that carries the image made.
  // Held until its requester ends, it stays bound to that image whatever a holder of the
  // node asks of it.
  std::shared_ptr<LoopDevice> handle;
  ImageDirectory::FileIdentity carried;
  std::string unfit;
  try {
    carried = images_.identity(imageName);
    handle = std::make_shared<LoopDevice>(LoopDevice::open("/dev/" + *name, O_RDWR));
    if (handle->backingDevice() != carried.device || handle->backingInode() != carried.inode)
      unfit = "/dev/" + *name + " does not carry " + imageName;
  } catch (const std::system_error& error) {
    unfit = error.what();
  }
  if (!unfit.empty()) {
    // Whatever the number holds, it is not the image made: not ours to detach.
    daemonLog().error("Failed to write volume identifier to device: {}", unfit);
    removeImage(imageName);
    throw Protocol::ActivateDevice::Error::initializingDeviceFailed;
  }
  std::optional<DeviceRecord> replaced;
  {
    std::lock_guard guard(deviceLock_);
    replaced = devices_.claimName(ticket, *name);
  }
  if (replaced) {
    // The number came back to us, so its earlier device went without us: its image stays no more.
    daemonLog().error("Device {} was released by someone else; its image {} goes", *name, replaced->imageName);
    removeImage(replaced->imageName);
  }

  try {
    // Should this daemon end, the device goes once nobody uses it.
    privileged::LoopLifetime::endWithLastHolder(*handle);
    writeIdentifier(*handle, identifier);
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to write volume identifier to device: {}", error.what());
    undo(*handle);
    removeImage(imageName);
    throw Protocol::ActivateDevice::Error::initializingDeviceFailed;
  }
  DeviceRecord record;
  try {
    const privileged::LoopNode::Owner found = privileged::LoopNode::of(*handle);
    record.original = NodeState::original({found.user, found.group, found.mode}, standardNode_);
    record.node = nodeOf(*handle);
    // Noted before the node is the user's: a later run gives it back should this one end first.
    try {
      images_.noteGivenNode(imageName, ImageDirectory::GivenNode{*name, peer->uid, record.original});
    } catch (const std::system_error& error) {
      daemonLog().error("Failed to note the owner of device {} on its image: {}", *name, error.what());
    }
    privileged::LoopNode::giveTo(*handle, peer->uid, ownerOf(record.original));
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to change device mode: {}", error.code().value());
    undo(*handle);
    removeImage(imageName);
    throw Protocol::ActivateDevice::Error::initializingDeviceFailed;
  }
  record.name = *name;
  record.imageName = imageName;
  record.device = handle->number();
  record.image = carried;
  record.owner = peer->uid;
  record.requester = Requester{peer->uid, peer->pid, peer->process};
  record.handle = std::move(handle);
  {
    std::lock_guard guard(deviceLock_);
    devices_.record(ticket, std::move(record));
  }
  // The reconciler watches the new requester from now on.
  wake();
  daemonLog().info("Activated device {} for volume {}", *name, identifier.uuidString());
  co_return Protocol::ActivateDevice::Reply{*name};
}

concurrency::Task<void> Daemon::deactivateDevice(Protocol::DeactivateDevice::Message message) {
  const std::string bsdName = message.bsdName;
  daemonLog().info("Deactivate device {}", bsdName);
  // A name that is no loop device never goes further, where it could pass for an option.
  if (!isLoopDeviceName(bsdName)) {
    daemonLog().error("Failed to detach device: \"{}\" is not a loop device", bsdName);
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }
  const std::shared_ptr<const ZVXPC::XPCPeer> peer = ZVXPC::XPCPeer::current();
  // Judged on a copy: whether the peer has the device open is read outside the ledger.
  std::optional<DeviceRecord> noted;
  {
    std::lock_guard guard(deviceLock_);
    if (const DeviceRecord* record = devices_.find(bsdName)) noted = *record;
  }
  std::string refusal;
  if (!peer) {
    refusal = "the requester is unknown";
  } else if (!noted) {
    refusal = bsdName + " is not a device this daemon made, or it is gone";
  } else {
    const support::UniqueFd* process = peer->process.get();
    const bool requester = noted->requester.isSameProcess(process, peer->pid);
    auto holds = [&] {
      return process && *process && privileged::DeviceHolder::holds(peer->pid, process->get(), noted->node);
    };
    if (auto refused = ReleaseRule::refusal(*noted, peer->uid, requester, holds)) refusal = *refused;
  }
  std::optional<DeviceRecord> claimed;
  if (refusal.empty()) {
    const std::uint64_t generation = noted->generation;
    noted.reset(); // its copy of the device would keep it open
    std::lock_guard guard(deviceLock_);
    claimed = devices_.take(bsdName, generation);
    if (!claimed) refusal = bsdName + " went meanwhile";
  }
  if (!claimed) {
    daemonLog().error("Failed to detach device: refused for user {}: {}", currentUser(peer), refusal);
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }

  daemonLog().info("Detach device");
  if (!release(*claimed)) {
    std::lock_guard guard(deviceLock_);
    devices_.putBack(std::move(*claimed));
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }
  const std::filesystem::path image = images_.path() / claimed->imageName;
  claimed.reset(); // closes the daemon's hold: a device nobody else uses goes now
  daemonLog().info("Remove disk image {}", ZVXPC::URL::fileURL(image.string()).absoluteString());
  try {
    images_.remove(image.filename().string());
  } catch (const std::system_error& error) {
    if (error.code().value() != ENOENT) {
      daemonLog().error("Failed to remove disk image: {}", error.what());
      throw Protocol::DeactivateDevice::Error::removingDiskImageFailed;
    }
  }
  co_return;
}

bool Daemon::release(const DeviceRecord& record) const {
  std::optional<LoopDevice> opened;
  const LoopDevice* device = record.handle.get();
  if (!device) {
    switch (findDevice(record, opened)) {
    case Found::gone: return true; // detached already: its node went back when it was handed
    case Found::unknown:
      daemonLog().error("Failed to detach device: {} cannot be opened", record.name);
      return false;
    case Found::ours: device = &*opened; break;
    }
  }
  // Given back before it is free for others: never after, when another may have it.
  restoreNode(record, *device);
  try {
    privileged::LoopLifetime::detach(*device);
  } catch (const std::system_error& error) {
    if (error.code().value() == ENXIO) return true;
    daemonLog().error("Failed to detach device: {}", error.what());
    return false;
  }
  return true;
}

void Daemon::restoreNode(const DeviceRecord& record, const LoopDevice& device) const {
  try {
    privileged::LoopNode::restore(device, ownerOf(record.original));
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to give /dev/{} back to its owner: {}", record.name, error.what());
  }
}

void Daemon::giveBack(const ImageDirectory::GivenNode& given) const {
  try {
    support::UniqueFd node = privileged::LoopNode::open("/dev/" + given.device);
    const privileged::LoopNode::Owner now = privileged::LoopNode::of(node.get());
    if (now.user != given.user || now.mode != 0600) return;
    privileged::LoopNode::restore(node.get(), ownerOf(given.original));
    daemonLog().info("Gave /dev/{} back to its owner", given.device);
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to give /dev/{} back to its owner: {}", given.device, error.what());
  }
}

bool Daemon::removeImage(const std::string& imageName) const {
  try {
    images_.remove(imageName);
    return true;
  } catch (const std::system_error& error) {
    if (error.code().value() != ENOENT) daemonLog().error("Failed to remove disk image: {}", error.what());
    return false;
  }
}

bool Daemon::stillAttached(const DeviceRecord& record) const {
  std::optional<LoopDevice> opened;
  Found found = findDevice(record, opened);
  if (found == Found::ours) {
    // Asked again each time: a holder of the node may have asked it to stay.
    try {
      privileged::LoopLifetime::detach(*opened);
    } catch (const std::system_error&) {
    }
  }
  return found != Found::gone;
}

void Daemon::handOver(const DeviceRecord& record) const {
  if (const LoopDevice* device = record.handle.get()) {
    // Nobody but root opens it from now on; its volume's module has it open already.
    restoreNode(record, *device);
    try {
      privileged::LoopLifetime::detach(*device);
    } catch (const std::system_error& error) {
      if (error.code().value() != ENXIO) daemonLog().error("Failed to release device {}: {}", record.name, error.what());
    }
  }
}

void Daemon::reconcileDevices() {
  // Noted under the ledger, acted on outside it: requests must not wait for the devices.
  std::vector<DeviceRecord> ended, handed;
  {
    std::lock_guard guard(deviceLock_);
    for (auto& [name, record] : devices_.records()) {
      if (record.handed) {
        handed.push_back(record);
      } else if (!record.requester.alive()) {
        ended.push_back(record);
        // From now on root alone may release it, and the daemon holds it no more.
        record.handed = true;
        record.requester = Requester{};
        record.handle.reset();
      }
    }
  }
  std::vector<DeviceRecord> gone;
  for (DeviceRecord& record : ended) {
    handOver(record);
    record.handle.reset(); // the daemon's hold: a device nobody else uses goes now
    if (stillAttached(record)) daemonLog().info("Device {} of user {} went to its volume", record.name, record.owner);
    else gone.push_back(std::move(record));
  }
  for (DeviceRecord& record : handed) {
    if (!stillAttached(record)) gone.push_back(std::move(record));
  }
  for (const DeviceRecord& record : gone) {
    {
      std::lock_guard guard(deviceLock_);
      if (!devices_.take(record.name, record.generation)) continue;
    }
    daemonLog().info("Device {} of user {} is used by nobody any more", record.name, record.owner);
    // Kept until now: a file made after it could take its inode, and pass for it.
    removeImage(record.imageName);
  }
}

void Daemon::adoptLeftoverDevices() {
  std::vector<privileged::LoopFiles::Bound> bound;
  try {
    bound = privileged::LoopFiles::all();
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to look for devices of an earlier run: {}", error.what());
    return;
  }
  std::set<std::string> carried;
  for (const auto& [name, file] : bound) {
    std::optional<std::string> imageName = images_.ownedImageName(file);
    if (!imageName) continue;
    carried.insert(*imageName);
    {
      std::lock_guard guard(deviceLock_);
      const DeviceRecord* known = devices_.find(name);
      if (devices_.makes(*imageName) || devices_.claims(name) || (known && known->imageName == *imageName)) continue;
    }
    // Held, it stays bound to what it carries: judged again now that it cannot change.
    std::optional<LoopDevice> device;
    try {
      device.emplace(LoopDevice::open("/dev/" + name, O_RDONLY));
    } catch (const std::system_error&) {
      continue;
    }
    if (privileged::LoopFiles::of(name) != file) continue;
    DeviceRecord record;
    record.name = name;
    record.imageName = *imageName;
    record.device = device->number();
    record.image = {device->backingDevice(), device->backingInode()};
    record.handed = true;
    record.original = standardNode_;
    if (auto given = images_.givenNode(*imageName); given && given->device == name) record.original = given->original;
    try {
      record.node = nodeOf(*device);
    } catch (const std::system_error&) {
    }
    daemonLog().info("Found device {} of an earlier run", name);
    // Its requester ended with that run: it goes as any device whose requester ended.
    record.handle = std::make_shared<LoopDevice>(std::move(*device));
    device.reset();
    handOver(record);
    record.handle.reset();
    if (!stillAttached(record)) {
      removeImage(*imageName);
      continue;
    }
    std::lock_guard guard(deviceLock_);
    devices_.adopt(std::move(record));
  }
  // Images without a device: the node of the device that went goes back, unless the
  // number is another device's of ours by now or the node is no longer as it was given.
  for (const std::string& name : images_.names()) {
    if (!images_.ownedImageName(images_.path() / name) || carried.contains(name)) continue;
    std::optional<ImageDirectory::GivenNode> given = images_.givenNode(name);
    {
      std::lock_guard guard(deviceLock_);
      if (devices_.makes(name)) continue;
      if (given && (devices_.claims(given->device) || devices_.find(given->device))) given.reset();
    }
    if (given) giveBack(*given);
    if (removeImage(name)) daemonLog().info("Removed disk image {} of an earlier run", name);
  }
}

// Mount points.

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
  const uid_t user = message.userIdentifier;
  const gid_t group = message.groupIdentifier;

  std::lock_guard guard(mountPointLock_);
  support::UniqueFd volumes;
  try {
    volumes = volumes_.open();
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to create mount point: {}", error.what());
    throw Error::creatingMountPointFailed;
  }
  // A record whose name no longer holds its directory is forgotten.
  MountPointRecord* record = mountPoints_.find(name);
  if (record) {
    bool holds = false;
    try {
      holds = VolumesDirectory::covered(volumes.get(), name) ||
              VolumesDirectory::same(VolumesDirectory::openName(volumes.get(), name).get(), record->directory->get());
    } catch (const std::system_error&) {
    }
    if (!holds) {
      mountPoints_.erase(name);
      record = nullptr;
    }
  }
  const bool mayAdd = mountPoints_.mayAdd(user, configuration_.maxMountPointsPerUser);
  if (!record && mayAdd) {
    try {
      auto directory = std::make_shared<const support::UniqueFd>(VolumesDirectory::make(volumes.get(), name, user, group));
      mountPoints_.insert(MountPointRecord{name, user, group, std::move(directory), requester, false});
      wake();
      co_return;
    } catch (const std::system_error& error) {
      if (error.code().value() != EEXIST) {
        daemonLog().error("Failed to create mount point: {}",
                          std::system_error(error.code().value(), std::generic_category(), path).what());
        throw Error::creatingMountPointFailed;
      }
    }
  }
  // The name holds something already, or would be one too many. Nothing on a volume
  // mounted there is looked at: its server may never answer.
  bool covered = false;
  try {
    covered = VolumesDirectory::covered(volumes.get(), name);
  } catch (const std::system_error&) {
  }
  if (covered) {
    daemonLog().error("Mount point {} is already mounted", path);
    throw Error::creatingMountPointFailed;
  }
  support::UniqueFd existing;
  try {
    existing = VolumesDirectory::openName(volumes.get(), name);
  } catch (const std::system_error& error) {
    if (error.code().value() == ENOENT && !mayAdd) {
      daemonLog().error("Failed to create mount point: user {} has {} mount points in {} already", user,
                        mountPoints_.heldBy(user), configuration_.volumesDirectory.string());
    } else {
      // A file or a link: nothing to mount on, and never replaced.
      daemonLog().error("Failed to create mount point: {}",
                        std::system_error(EEXIST, std::generic_category(), path).what());
    }
    throw Error::creatingMountPointFailed;
  }
  if (record) {
    // One this daemon made for an earlier attempt of the same user, with nothing mounted on
    // it now: the new attempt takes it over.
    if (!MountPointLedger::mayTakeOver(*record, user, false)) {
      daemonLog().error("Mount point {} already exists and belongs to user {}", path, record->user);
      throw Error::creatingMountPointFailed;
    }
    try {
      VolumesDirectory::reopen(record->directory->get(), user, group);
    } catch (const std::system_error& error) {
      daemonLog().error("Failed to change owner of mount point: {}", error.code().value());
      throw Error::creatingMountPointFailed;
    }
    record->group = group;
    record->requester = requester;
    record->handed = false;
    wake();
    co_return;
  }
  // An existing directory, maybe a mounted volume's root, is never handed to another owner.
  struct stat status {};
  if (::fstat(existing.get(), &status) != 0 || status.st_uid != user || status.st_gid != group) {
    daemonLog().error("Mount point {} already exists and belongs to user {}", path, status.st_uid);
    throw Error::creatingMountPointFailed;
  }
}

void Daemon::reconcileMountPoints() {
  std::lock_guard guard(mountPointLock_);
  workLeft_ = false;
  support::UniqueFd volumes;
  try {
    volumes = volumes_.open();
  } catch (const std::system_error&) {
    workLeft_ = !mountPoints_.records().empty();
    return;
  }
  if (!coveredNames_.empty()) adoptLeftoverMountPoints(volumes.get());
  for (auto entry = mountPoints_.records().begin(); entry != mountPoints_.records().end();) {
    MountPointRecord& record = entry->second;
    bool covered = false, ours = false;
    try {
      covered = VolumesDirectory::covered(volumes.get(), record.name);
      ours = !covered &&
             VolumesDirectory::same(VolumesDirectory::openName(volumes.get(), record.name).get(), record.directory->get());
    } catch (const std::system_error&) {
    }
    const MountPointLedger::Step step = MountPointLedger::next(record, ours, covered);
    // An ended requester's descriptor is held no more.
    if (record.requester.process && !record.requester.alive()) record.requester = Requester{};
    switch (step) {
    case MountPointLedger::Step::keep: ++entry; continue;
    case MountPointLedger::Step::close:
      // Under its volume the directory is root's and closed: should the volume go, whoever
      // still writes there is refused instead of writing into the bare directory.
      record.handed = true;
      try {
        VolumesDirectory::close(record.directory->get());
      } catch (const std::system_error& error) {
        daemonLog().error("Failed to close mount point {}: {}", record.name, error.what());
      }
      ++entry;
      continue;
    case MountPointLedger::Step::forget: entry = mountPoints_.records().erase(entry); continue;
    case MountPointLedger::Step::remove: break;
    }
    bool removed = false;
    try {
      removed = VolumesDirectory::remove(volumes.get(), record.name, record.directory->get(),
                                         privileged::FileSystemIdentity{record.user, record.group, {}}, kRemovalBudget);
    } catch (const std::system_error& error) {
      daemonLog().error("Failed to remove mount point {}: {}", record.name, error.what());
    }
    if (!removed) {
      // Tried again on a later pass; meanwhile the name still counts as its user's.
      workLeft_ = true;
      ++entry;
      continue;
    }
    daemonLog().info("Removed mount point {}", (configuration_.volumesDirectory / record.name).string());
    entry = mountPoints_.records().erase(entry);
  }
  workLeft_ = workLeft_ || !coveredNames_.empty();
}

void Daemon::adoptLeftoverMountPoints(int volumes) {
  std::vector<std::string> names =
      coveredNames_.empty() ? VolumesDirectory::names(volumes) : std::vector<std::string>(coveredNames_.begin(), coveredNames_.end());
  for (const std::string& name : names) {
    coveredNames_.erase(name);
    if (mountPoints_.find(name)) continue;
    support::UniqueFd directory;
    try {
      if (VolumesDirectory::covered(volumes, name)) {
        // Its directory is out of reach while a volume is mounted on it: looked at once it goes.
        coveredNames_.insert(name);
        continue;
      }
      directory = VolumesDirectory::openName(volumes, name);
    } catch (const std::system_error&) {
      continue;
    }
    std::optional<VolumesDirectory::MadeFor> made = VolumesDirectory::madeFor(directory.get());
    if (!made) continue;
    const bool closed = VolumesDirectory::isClosed(directory.get());
    daemonLog().info("Found mount point {} of an earlier run", (configuration_.volumesDirectory / name).string());
    mountPoints_.insert(MountPointRecord{name, made->user, made->group,
                                         std::make_shared<const support::UniqueFd>(std::move(directory)), Requester{},
                                         closed});
  }
}

// Reconciling.

void Daemon::reconcile(bool starting) {
  if (starting) {
    adoptLeftoverDevices();
    std::lock_guard guard(mountPointLock_);
    try {
      support::UniqueFd volumes = volumes_.open();
      adoptLeftoverMountPoints(volumes.get());
    } catch (const std::system_error&) {
    }
  }
  reconcileDevices();
  reconcileMountPoints();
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
  // The mount table signals each change, read through the daemon's own procfs; requesters
  // signal their end.
  support::UniqueFd mounts;
  try {
    support::UniqueFd self = privileged::ProcFs::shared().process(::getpid());
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    mounts.reset(static_cast<int>(::syscall(SYS_openat2, self.get(), "mountinfo", &how, sizeof how)));
  } catch (const std::system_error& error) {
    daemonLog().error("Failed to follow the mount table: {}", error.what());
  }
  for (;;) {
    std::vector<std::shared_ptr<const support::UniqueFd>> requesters;
    bool waiting = false;
    {
      std::lock_guard guard(deviceLock_);
      for (const auto& [name, record] : devices_.records()) {
        waiting = waiting || record.handed;
        // An ended requester's descriptor stays readable: watched, it would wake this loop
        // at once, again and again.
        if (record.requester.alive()) requesters.push_back(record.requester.process);
      }
    }
    {
      std::lock_guard guard(mountPointLock_);
      waiting = waiting || workLeft_;
      for (const auto& [name, record] : mountPoints_.records()) {
        if (record.requester.alive()) requesters.push_back(record.requester.process);
      }
    }
    std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}};
    if (mounts) watched.push_back({mounts.get(), POLLPRI, 0});
    for (const auto& process : requesters) watched.push_back({process->get(), POLLIN, 0});
    // What no event announces (a device whose last holder closed it, a name left to empty,
    // a device an earlier run's tool attached late) is looked at every few seconds.
    const int timeout = waiting ? static_cast<int>(std::chrono::milliseconds(kPassInterval).count()) : -1;
    int ready = ::poll(watched.data(), watched.size(), timeout);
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
    if (ready == 0) adoptLeftoverDevices();
    reconcile();
  }
}

} // namespace ZVDaemon
