#include "ZVFSModule/FSItemAttributesExtensions.h"

#include "ZVFSModule/FSItemTypeExtensions.h"
#include "ZVFSModule/ItemAttributes.h"
#include "ZVFSModule/ItemIdentifier.h"

#include <sys/stat.h>

#include <limits>

namespace ZVFSModule {

namespace {

timespec time(std::int64_t seconds, std::int32_t nanoseconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_nsec = nanoseconds; // widened with its sign
  return value;
}

// FUSE counts allocation in 512-byte blocks whatever the file system's block size.
std::uint64_t allocatedBytes(std::uint64_t blocks) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / 512;
  return blocks > most ? std::numeric_limits<std::uint64_t>::max() : blocks * 512;
}

} // namespace

bool isKnownInode(std::uint64_t ino) noexcept { return ino != 0 && ino != unknownInode && ino != ~std::uint64_t{0}; }

void apply(fskit::FSItemAttributes& attributes, const fuse_attr& record) {
  // An item keeps the identifier of the node it was looked up by; the number
  // it shows is the file system's inode number, or its node id when the file
  // system reports none.
  auto* itemAttributes = dynamic_cast<ItemAttributes*>(&attributes);
  fskit::FSItemID fileID = fskit::FSItemIDInvalid;
  if (isKnownInode(record.ino)) fileID = record.ino;
  else if (itemAttributes && itemAttributes->identifier() != fskit::FSItemIDInvalid)
    fileID = nodeID(itemAttributes->identifier());
  bool isRoot = itemAttributes && itemAttributes->identifier() == fskit::FSItemIDRootDirectory;
  attributes.update([&](fskit::FSItemAttributes::Values& values) {
    values.setUID(record.uid);
    values.setGID(record.gid);
    values.setMode(record.mode & ~std::uint32_t{S_IFMT});
    values.setType(itemTypeFromMode(record.mode & S_IFMT));
    values.setLinkCount(record.nlink);
    values.setFlags(record.flags);
    values.setSize(record.size);
    values.setAllocSize(allocatedBytes(record.blocks));
    values.setDeviceNumber(record.rdev);
    if (fileID != fskit::FSItemIDInvalid) values.setFileID(fileID);
    values.setParentID(isRoot ? fskit::FSItemIDParentOfRoot : fskit::FSItemIDInvalid);
    values.setSupportsLimitedXAttrs(false);
    values.setInhibitKernelOffloadedIO(true);
    values.setModifyTime(time(record.mtime, record.mtimensec));
    values.setChangeTime(time(record.ctime, record.ctimensec));
    values.setAccessTime(time(record.atime, record.atimensec));
    values.setBirthTime(time(record.crtime, record.crtimensec));
  });
}

} // namespace ZVFSModule
