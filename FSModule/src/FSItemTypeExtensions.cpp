#include "ZVFSModule/FSItemTypeExtensions.h"

#include <sys/stat.h>

namespace ZVFSModule {

fskit::FSItemType itemTypeFromMode(std::uint32_t typeBits) noexcept {
  using fskit::FSItemType;
  switch (typeBits) {
  case S_IFIFO: return FSItemType::fifo;
  case S_IFCHR: return FSItemType::characterDevice;
  case S_IFDIR: return FSItemType::directory;
  case S_IFBLK: return FSItemType::blockDevice;
  case S_IFREG: return FSItemType::file;
  case S_IFLNK: return FSItemType::symlink;
  case S_IFSOCK: return FSItemType::socket;
  default: return FSItemType::unknown;
  }
}

fskit::FSItemType itemTypeFromFUSE(std::uint32_t type) noexcept {
  // Shifted on 32 bits: a type with bits beyond the four type bits matches nothing.
  return itemTypeFromMode(static_cast<std::uint32_t>(type << 12));
}

} // namespace ZVFSModule
