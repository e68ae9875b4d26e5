/*
 * Answers this set of Volume's item operations with ENOTSUP, without looking at the item, the
 * volume's state or a channel. Each body calls its reply exactly once before it returns, so no
 * caller is left waiting. A reply takes the operation's result values first and the error last,
 * and the values passed here only fill those places.
 */
#include "ZVFSModule/Volume.h"

#include "fskit/Error.h"

#include <cerrno>

// Item operations not built yet: each answers ENOTSUP until its own file
// replaces it. This file goes away then.

namespace ZVFSModule {

// The parameters other than `reply` stay unnamed because nothing reads them; their shared pointers
// are released when the call returns.
void Volume::getAttributes(std::shared_ptr<fskit::FSItemGetAttributesRequest>, fskit::FSItemRef,
                           fskit::Reply<std::shared_ptr<fskit::FSItemAttributes>> reply) {
  reply(nullptr, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::setAttributes(std::shared_ptr<fskit::FSItemSetAttributesRequest>, fskit::FSItemRef,
                           fskit::Reply<std::shared_ptr<fskit::FSItemAttributes>> reply) {
  reply(nullptr, fskit::fs_errorForPOSIXError(ENOTSUP));
}
// This reply carries two results, the item and its name, so two nulls come before the error.
void Volume::lookupItem(fskit::FSFileNameRef, fskit::FSItemRef,
                        fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) {
  reply(nullptr, nullptr, fskit::fs_errorForPOSIXError(ENOTSUP));
}
// A `Reply<>` has no result value, which leaves the error as its only argument.
void Volume::reclaimItem(fskit::FSItemRef, fskit::Reply<> reply) { reply(fskit::fs_errorForPOSIXError(ENOTSUP)); }
void Volume::readSymbolicLink(fskit::FSItemRef, fskit::Reply<fskit::FSFileNameRef> reply) {
  reply(nullptr, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::createItem(fskit::FSFileNameRef, fskit::FSItemType, fskit::FSItemRef,
                        std::shared_ptr<fskit::FSItemSetAttributesRequest>,
                        fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) {
  reply(nullptr, nullptr, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::createSymbolicLink(fskit::FSFileNameRef, fskit::FSItemRef,
                                std::shared_ptr<fskit::FSItemSetAttributesRequest>, fskit::FSFileNameRef,
                                fskit::Reply<fskit::FSItemRef, fskit::FSFileNameRef> reply) {
  reply(nullptr, nullptr, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::createLink(fskit::FSItemRef, fskit::FSFileNameRef, fskit::FSItemRef,
                        fskit::Reply<fskit::FSFileNameRef> reply) {
  reply(nullptr, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::removeItem(fskit::FSItemRef, fskit::FSFileNameRef, fskit::FSItemRef, fskit::Reply<> reply) {
  reply(fskit::fs_errorForPOSIXError(ENOTSUP));
}
// Neither name nor directory is changed, and the null name tells the caller of no new name.
void Volume::renameItem(fskit::FSItemRef, fskit::FSItemRef, fskit::FSFileNameRef, fskit::FSFileNameRef,
                        fskit::FSItemRef, fskit::FSItemRef, fskit::Reply<fskit::FSFileNameRef> reply) {
  reply(nullptr, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::enumerateDirectory(fskit::FSItemRef, fskit::FSDirectoryCookie, fskit::FSDirectoryVerifier,
                                std::shared_ptr<fskit::FSItemGetAttributesRequest>,
                                std::shared_ptr<fskit::FSDirectoryEntryPacker>,
                                fskit::Reply<fskit::FSDirectoryVerifier> reply) {
  // The verifier is passed as a value and not a pointer, so an empty one stands in its place. The
  // packer is never called, so no entry reaches the caller.
  reply(fskit::FSDirectoryVerifier{}, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::openItem(fskit::FSItemRef, fskit::FSVolumeOpenModes, fskit::Reply<> reply) {
  reply(fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::closeItem(fskit::FSItemRef, fskit::FSVolumeOpenModes, fskit::Reply<> reply) {
  reply(fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::read(fskit::FSItemRef, std::int64_t, std::int64_t, std::shared_ptr<fskit::FSMutableFileDataBuffer>,
                  fskit::Reply<std::int64_t> reply) {
  // A count of 0 matches what happened: the buffer was not written to.
  reply(0, fskit::fs_errorForPOSIXError(ENOTSUP));
}
// The contents are dropped unread, and the count of 0 says that no byte was taken.
void Volume::write(fskit::Data, fskit::FSItemRef, std::int64_t, fskit::Reply<std::int64_t> reply) {
  reply(0, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::xattrs(fskit::FSItemRef, fskit::Reply<std::vector<fskit::FSFileNameRef>> reply) {
  // The braces make an empty vector of names; the error tells this apart from an item that has no
  // attributes.
  reply({}, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::xattr(fskit::FSFileNameRef, fskit::FSItemRef, fskit::Reply<fskit::Data> reply) {
  reply(fskit::Data{}, fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::setXattr(fskit::FSFileNameRef, std::optional<fskit::Data>, fskit::FSItemRef, fskit::FSSetXattrPolicy,
                      fskit::Reply<> reply) {
  reply(fskit::fs_errorForPOSIXError(ENOTSUP));
}
void Volume::checkAccess(fskit::FSItemRef, fskit::FSAccessMask, fskit::Reply<bool> reply) {
  // Access is answered with false beside the error, so a caller that looks at the value alone sees
  // a denial.
  reply(false, fskit::fs_errorForPOSIXError(ENOTSUP));
}

} // namespace ZVFSModule
