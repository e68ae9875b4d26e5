/*
 * Turns the valid attributes of an FSKit set-attributes request into SETATTR fields, marking each
 * as consumed in the request and flagging it in the record's `valid` mask.
 */
#include "ZVFSModule/FSItemSetAttributesRequestExtensions.h"

namespace ZVFSModule {

namespace {

// Seconds keep their 64-bit pattern; nanoseconds of a valid time fit 32 bits.
void store(const timespec& time, std::int64_t& seconds, std::int32_t& nanoseconds) {
  seconds = static_cast<std::int64_t>(time.tv_sec);
  nanoseconds = static_cast<std::int32_t>(time.tv_nsec);
}

} // namespace

// Bits are only added to `record.valid`, so those the caller set beforehand survive, and fields of
// attributes not requested keep their values.
void toFUSE(fskit::FSItemSetAttributesRequest& request, fuse_setattr_in& record) {
  namespace Attribute = fskit::FSItemAttribute;
  const auto values = request.snapshot();
  // Validity and values come from the snapshot, while consumption goes to the live request. With
  // only size valid at 4096, `record.size` becomes 4096 and `valid` gains just FATTR_SIZE.
  auto take = [&](fskit::FSItemAttributeMask attribute, std::uint32_t validBit, auto&& write) {
    if (!values.isValid(attribute)) return;
    request.consume(attribute);
    write();
    record.valid |= validBit;
  };
  take(Attribute::uid, FATTR_UID, [&] { record.uid = values.uid; });
  take(Attribute::gid, FATTR_GID, [&] { record.gid = values.gid; });
  // The mode goes over unmasked, with no file type bits added.
  take(Attribute::mode, FATTR_MODE, [&] { record.mode = values.mode; });
  take(Attribute::flags, FATTR_FLAGS, [&] { record.flags = values.flags; });
  take(Attribute::size, FATTR_SIZE, [&] { record.size = values.size; });
  take(Attribute::accessTime, FATTR_ATIME, [&] { store(values.accessTime, record.atime, record.atimensec); });
  take(Attribute::changeTime, FATTR_CHGTIME, [&] { store(values.changeTime, record.chgtime, record.chgtimensec); });
  take(Attribute::modifyTime, FATTR_MTIME, [&] { store(values.modifyTime, record.mtime, record.mtimensec); });
  take(Attribute::birthTime, FATTR_CRTIME, [&] { store(values.birthTime, record.crtime, record.crtimensec); });
  take(Attribute::backupTime, FATTR_BKUPTIME, [&] { store(values.backupTime, record.bkuptime, record.bkuptimensec); });
}

} // namespace ZVFSModule
