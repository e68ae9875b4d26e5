#include "AttributeConversion.h"
#include "KernelRecords.h"

#include <sys/stat.h>

#include <ctime>

namespace fskit::kernel {

std::uint32_t fileTypeBits(FSItemType type) {
  switch (type) {
  case FSItemType::directory: return S_IFDIR;
  case FSItemType::symlink: return S_IFLNK;
  case FSItemType::fifo: return S_IFIFO;
  case FSItemType::characterDevice: return S_IFCHR;
  case FSItemType::blockDevice: return S_IFBLK;
  case FSItemType::socket: return S_IFSOCK;
  case FSItemType::file:
  case FSItemType::unknown: break;
  }
  return S_IFREG;
}

FSItemType itemType(std::uint32_t mode) {
  switch (mode & S_IFMT) {
  case S_IFREG: return FSItemType::file;
  case S_IFDIR: return FSItemType::directory;
  case S_IFLNK: return FSItemType::symlink;
  case S_IFIFO: return FSItemType::fifo;
  case S_IFCHR: return FSItemType::characterDevice;
  case S_IFBLK: return FSItemType::blockDevice;
  case S_IFSOCK: return FSItemType::socket;
  default: return FSItemType::unknown;
  }
}

void toKernelAttributes(const FSItemAttributes::Values& v, std::uint64_t nodeid, fuse_attr& attr) {
  attr = {};
  attr.ino = v.isValid(FSItemAttribute::fileID) && v.fileID != FSItemIDInvalid ? v.fileID : nodeid;
  attr.size = v.isValid(FSItemAttribute::size) ? v.size : 0;
  // What the volume has allocated, never the size: a sparse file is not full.
  std::uint64_t allocated = v.isValid(FSItemAttribute::allocSize) ? v.allocSize : 0;
  attr.blocks = allocated / 512 + (allocated % 512 != 0);
  auto time = [&](FSItemAttributeMask mask, const timespec& value, std::uint64_t& seconds, std::uint32_t& nanos) {
    if (!v.isValid(mask) || value.tv_sec < 0 || value.tv_nsec < 0 || value.tv_nsec >= 1'000'000'000) return;
    seconds = static_cast<std::uint64_t>(value.tv_sec);
    nanos = static_cast<std::uint32_t>(value.tv_nsec);
  };
  time(FSItemAttribute::accessTime, v.accessTime, attr.atime, attr.atimensec);
  time(FSItemAttribute::modifyTime, v.modifyTime, attr.mtime, attr.mtimensec);
  time(FSItemAttribute::changeTime, v.changeTime, attr.ctime, attr.ctimensec);
  std::uint32_t permissions = v.isValid(FSItemAttribute::mode) ? (v.mode & 07777) : 0;
  attr.mode = fileTypeBits(v.isValid(FSItemAttribute::type) ? v.type : FSItemType::unknown) | permissions;
  attr.nlink = v.isValid(FSItemAttribute::linkCount) ? v.linkCount : 1;
  attr.uid = v.isValid(FSItemAttribute::uid) ? v.uid : 0;
  attr.gid = v.isValid(FSItemAttribute::gid) ? v.gid : 0;
  if ((S_ISCHR(attr.mode) || S_ISBLK(attr.mode)) && v.isValid(FSItemAttribute::deviceNumber))
    attr.rdev = static_cast<std::uint32_t>(v.deviceNumber);
}

std::shared_ptr<FSItemSetAttributesRequest> setRequest(const fuse_setattr_in& in) {
  auto request = std::make_shared<FSItemSetAttributesRequest>();
  timespec now{};
  if (in.valid & (FATTR_ATIME_NOW | FATTR_MTIME_NOW)) clock_gettime(CLOCK_REALTIME, &now);
  auto at = [&](std::uint64_t seconds, std::uint32_t nanos, timespec& out) {
    if (nanos >= 1'000'000'000 || seconds > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = timespec{static_cast<time_t>(seconds), static_cast<long>(nanos)};
    return true;
  };
  timespec value{};
  if (in.valid & FATTR_MODE) request->setMode(in.mode & 07777);
  if (in.valid & FATTR_UID) request->setUID(in.uid);
  if (in.valid & FATTR_GID) request->setGID(in.gid);
  if (in.valid & FATTR_SIZE) request->setSize(in.size);
  if (in.valid & FATTR_ATIME_NOW) request->setAccessTime(now);
  else if (in.valid & FATTR_ATIME) {
    if (!at(in.atime, in.atimensec, value)) return nullptr;
    request->setAccessTime(value);
  }
  if (in.valid & FATTR_MTIME_NOW) request->setModifyTime(now);
  else if (in.valid & FATTR_MTIME) {
    if (!at(in.mtime, in.mtimensec, value)) return nullptr;
    request->setModifyTime(value);
  }
  if (in.valid & FATTR_CTIME) {
    if (!at(in.ctime, in.ctimensec, value)) return nullptr;
    request->setChangeTime(value);
  }
  return request;
}

} // namespace fskit::kernel
