/*
 * Binds image files to Linux loop devices, releases them and lists the bound ones, using loop
 * ioctls for changes and sysfs for queries. Attaching opens the image, asks loop-control for a
 * free number, makes sure its node exists and tries to configure it, starting over with a new
 * number when another process got there first. No state is kept between calls: detaching and
 * listing ask the kernel afresh, so they also see devices bound by other programs.
 */
#include "LoopDevice.h"

#include "ToolError.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace hdiutil {
namespace {

// Bounds the retries in attach: after 32 lost races it gives up with an error instead of looping
// forever.
constexpr int kAttachAttempts = 32;

// A missing or unreadable attribute gives the same empty string as an empty one, which callers
// read as "no value".
std::string readSysfsLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// Without udev nobody creates the node of a device that loop-control just made.
void ensureDeviceNode(const std::string& devPath, int number) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path is refused as well.
  if (::lstat(devPath.c_str(), &st) == 0) {
    if (!S_ISBLK(st.st_mode)) throw ToolError(devPath + ": not a block device");
    return;
  }
  if (errno != ENOENT) throw ToolError::fromErrno(devPath);
  std::string dev = readSysfsLine("/sys/class/block/loop" + std::to_string(number) + "/dev");
  unsigned major = 0, minor = 0;
  if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2)
    throw ToolError("loop" + std::to_string(number) + ": device number unknown");
  // EEXIST means someone else made the node after the lstat above, which serves just as well.
  if (::mknod(devPath.c_str(), S_IFBLK | 0660, makedev(major, minor)) != 0 && errno != EEXIST)
    throw ToolError::fromErrno("mknod " + devPath);
}

// Returns false only when the device is already bound, so that attach can try another; other
// failures throw.
bool configure(int device, int backing, bool readOnly, const std::string& imagePath) {
  loop_config config{};
  config.fd = static_cast<__u32>(backing);
  config.info.lo_flags = readOnly ? LO_FLAGS_READ_ONLY : 0;
  // The struct starts zeroed and one byte is left over, so a longer path is cut but stays
  // terminated.
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), imagePath.c_str(),
               LO_NAME_SIZE - 1);
  if (::ioctl(device, LOOP_CONFIGURE, &config) == 0) return true;
  if (errno == EBUSY) return false;
  if (errno != EINVAL && errno != ENOTTY) throw ToolError::fromErrno("attach");
  // Kernels before 5.8 lack LOOP_CONFIGURE.
  if (::ioctl(device, LOOP_SET_FD, backing) != 0) {
    if (errno == EBUSY) return false;
    throw ToolError::fromErrno("attach");
  }
  if (::ioctl(device, LOOP_SET_STATUS64, &config.info) != 0) {
    // Saved first, because the cleanup ioctl that unbinds the half-configured device may overwrite
    // errno.
    int error = errno;
    ::ioctl(device, LOOP_CLR_FD, 0);
    throw ToolError::fromErrno("attach", error);
  }
  return true;
}

} // namespace

bool LoopDevice::isLoopName(const std::string& name) {
  // Allows one to ten digits after "loop": "loop7" passes, while "loop" is too short and "loop7p1"
  // fails the digit check below.
  if (name.size() <= 4 || name.size() > 14 || name.compare(0, 4, "loop") != 0) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string LoopDevice::attach(const std::string& imagePath, const std::string& devRoot) {
  bool readOnly = false;
  UniqueFd backing(::open(imagePath.c_str(), O_RDWR | O_CLOEXEC));
  // Only a refusal of write access leads to the read-only retry; a missing file, for example,
  // fails at once.
  if (!backing && (errno == EACCES || errno == EROFS)) {
    readOnly = true;
    backing = UniqueFd(::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!backing) throw ToolError::fromErrno(imagePath);
  struct stat st {};
  if (::fstat(backing.get(), &st) != 0) throw ToolError::fromErrno(imagePath);
  if (!S_ISREG(st.st_mode)) throw ToolError(imagePath + ": not a regular file");

  UniqueFd control(::open((devRoot + "/loop-control").c_str(), O_RDWR | O_CLOEXEC));
  if (!control) throw ToolError::fromErrno(devRoot + "/loop-control");

  // Another attacher may take the free device between GET_FREE and CONFIGURE.
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) throw ToolError::fromErrno("no free loop device");
    std::string devPath = devRoot + "/loop" + std::to_string(number);
    ensureDeviceNode(devPath, number);
    UniqueFd device(::open(devPath.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!device) throw ToolError::fromErrno(devPath);
    // Both descriptors close on return, yet the device stays bound: the kernel holds its own
    // reference to the image and autoclear is not requested.
    if (configure(device.get(), backing.get(), readOnly, imagePath)) return devPath;
  }
  throw ToolError("attach: every free loop device was taken meanwhile");
}

LoopDevice::Detached LoopDevice::detach(const std::string& bsdName, const std::string& devRoot) {
  if (!isLoopName(bsdName)) throw ToolError(bsdName + ": not a loop device");
  std::string devPath = devRoot + "/" + bsdName;
  // The exclusive open fails while a file system is mounted from the device or the kernel
  // holds it otherwise: such a device is busy and is left as it is.
  UniqueFd device(::open(devPath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  if (!device) {
    if (errno == EBUSY) throw ToolError(bsdName + ": device busy (mounted or held); unmount it first");
    throw ToolError::fromErrno(devPath);
  }
  struct stat st {};
  if (::fstat(device.get(), &st) != 0 || !S_ISBLK(st.st_mode))
    throw ToolError(devPath + ": not a block device");
  if (::ioctl(device.get(), LOOP_CLR_FD, 0) != 0) {
    if (errno == ENXIO) throw ToolError(bsdName + ": not attached");
    throw ToolError::fromErrno("detach " + bsdName);
  }
  // Our own descriptor must go first, since an open one can delay the unbinding and the check
  // below would then report onLastClose.
  device.reset();
  // Another process that merely has it open keeps it until it closes it.
  const bool stillBound = !readSysfsLine("/sys/block/" + bsdName + "/loop/backing_file").empty();
  return stillBound ? Detached::onLastClose : Detached::now;
}

std::vector<AttachedImage> LoopDevice::attachedImages(const std::string& devRoot) {
  std::vector<std::pair<unsigned long, AttachedImage>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::string name = entry.path().filename().string();
    if (!isLoopName(name)) continue;
    std::string backing = readSysfsLine(entry.path() / "loop" / "backing_file");
    // Loop devices stay listed in sysfs while unbound; those have no backing file to read.
    if (backing.empty()) continue;
    found.emplace_back(std::stoul(name.substr(4)), AttachedImage{devRoot + "/" + name, backing});
  }
  // If the directory could not be opened, the loop ran zero times and the error surfaces here.
  if (ec) throw ToolError("/sys/block: " + ec.message());
  // Sorted by number because names would put loop10 before loop2.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AttachedImage> images;
  for (auto& [number, image] : found) images.push_back(std::move(image));
  return images;
}

} // namespace hdiutil
