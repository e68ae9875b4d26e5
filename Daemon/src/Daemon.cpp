#include "ZVDaemon/Daemon.h"

#include "Common/Logger.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/URL.h"

#include "ZVFoundation/Result.h"

#include "support/LoopDeviceName.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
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

// Writes the identifier's 16 bytes at the start of the block device and sets its mode, on
// one descriptor so that both reach the same node.
void initializeDevice(const std::filesystem::path& device, const ZVXPC::UUID& identifier, bool& modeFailed) {
  modeFailed = false;
  support::UniqueFd fd(::open(device.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), device.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), device.string());
  if (!S_ISBLK(info.st_mode)) throw std::system_error(ENOTBLK, std::generic_category(), device.string());
  const auto& bytes = identifier.bytes();
  ssize_t written;
  do {
    written = ::pwrite(fd.get(), bytes.data(), bytes.size(), 0);
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw std::system_error(errno, std::generic_category(), device.string());
  if (written != static_cast<ssize_t>(bytes.size()) || ::fsync(fd.get()) != 0) {
    throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), device.string());
  }
  if (::fchmod(fd.get(), Daemon::kDeviceMode) != 0) {
    modeFailed = true;
    throw std::system_error(errno, std::generic_category(), device.string());
  }
}

} // namespace

Daemon::Daemon(Configuration configuration)
    : configuration_(std::move(configuration)), images_(configuration_.imageDirectory) {}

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
  try {
    initializeDevice(device, message.identifier, modeFailed);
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
  // Looked up first: a detached device is no longer in the tool's list.
  auto lookingUp = ZVFoundation::Result<std::optional<std::filesystem::path>>::catching(
      [&] { return DiskImage::url(bsdName, tool); });
  auto lookup = co_await std::move(lookingUp);
  if (lookup.isFailure()) {
    daemonLog().error("Failed to detach device: {}", ZVXPC::describe(lookup.error()));
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }
  const std::optional<std::filesystem::path> image = lookup.get();
  std::optional<std::string> imageName = image ? images_.ownedImageName(*image) : std::nullopt;
  if (!imageName) {
    daemonLog().error("Failed to detach device: {} is not backed by an image of this daemon", bsdName);
    throw Protocol::DeactivateDevice::Error::detachingDeviceFailed;
  }

  daemonLog().info("Detach device");
  std::exception_ptr failure;
  try {
    auto detaching = DiskImage::detach(bsdName, tool);
    co_await std::move(detaching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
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
    // An existing directory, maybe a mounted volume's root, is never handed to another owner.
    if (existing.st_uid != message.userIdentifier || existing.st_gid != message.groupIdentifier) {
      daemonLog().error("Mount point {} already exists with another owner", path);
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
}

} // namespace ZVDaemon
