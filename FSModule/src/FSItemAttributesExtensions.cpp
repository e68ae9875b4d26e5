#include "ZVFSModule/FSItemAttributesExtensions.h"

#include "ZVFSModule/FSItemTypeExtensions.h"
#include "ZVFSModule/ItemAttributes.h"
#include "ZVFSModule/ItemIdentifier.h"

#include <sys/stat.h>

namespace ZVFSModule {

namespace {

timespec time(std::int64_t seconds, std::int32_t nanoseconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_nsec = nanoseconds; // widened with its sign
  return value;
}

} // namespace

void apply(fskit::FSItemAttributes& attributes, const fuse_attr& record) {
  // An item's identifier is the node id it was looked up by, whatever inode
  // number the peer reports.
  auto* itemAttributes = dynamic_cast<ItemAttributes*>(&attributes);
  fskit::FSItemID fileID = itemAttributes ? itemAttributes->identifier() : itemIdentifier(record.ino);
  attributes.update([&](fskit::FSItemAttributes::Values& values) {
    values.setUID(record.uid);
    values.setGID(record.gid);
    values.setMode(record.mode & ~std::uint32_t{S_IFMT});
    values.setType(itemTypeFromMode(record.mode & S_IFMT));
    values.setLinkCount(record.nlink);
    values.setFlags(record.flags);
    values.setSize(record.size);
    values.setFileID(fileID);
    values.setParentID(fileID == fskit::FSItemIDRootDirectory ? fskit::FSItemIDParentOfRoot : fskit::FSItemIDInvalid);
    values.setSupportsLimitedXAttrs(false);
    values.setInhibitKernelOffloadedIO(true);
    values.setModifyTime(time(record.mtime, record.mtimensec));
    values.setChangeTime(time(record.ctime, record.ctimensec));
    values.setAccessTime(time(record.atime, record.atimensec));
    values.setBirthTime(time(record.crtime, record.crtimensec));
  });
}

} // namespace ZVFSModule
