/*
 * Holds a file-system item's attributes together with a mask of which ones have been set. Values
 * is the plain, unlocked record whose setters store a value and its valid bit together;
 * FSItemAttributes wraps one such record with a mutex and forwards to it. Single getters and
 * setters lock once per call, so related attributes should be read through snapshot() and changed
 * through update() to stay consistent with each other.
 */
#pragma once

#include "fskit/FSItemAttribute.h"
#include "fskit/FSItemID.h"
#include "fskit/FSItemType.h"

#include <cstdint>
#include <ctime>
#include <mutex>

namespace fskit {

// An item's attributes. Setting an attribute marks it valid. The object is
// shared by reference between the module and FSKit, so every access takes a
// small lock of its own: a reader on another thread sees each attribute, and a
// change made through update() as a whole, either before or after it.
class FSItemAttributes {
public:
  // The plain values, for reading several attributes at once and for update().
  struct Values {
    // The defaults only fill the fields; until its bit is in valid, a zero here does not mean the
    // attribute is known to be zero.
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
    FSItemType type = FSItemType::unknown;
    std::uint32_t linkCount = 0;
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint64_t allocSize = 0;
    std::uint64_t deviceNumber = 0;
    FSItemID fileID = FSItemIDInvalid;
    FSItemID parentID = FSItemIDInvalid;
    bool supportsLimitedXAttrs = false;
    bool inhibitKernelOffloadedIO = false;
    timespec modifyTime{};
    timespec addedTime{};
    timespec changeTime{};
    timespec accessTime{};
    timespec birthTime{};
    timespec backupTime{};
    // Which of the above hold a value.
    FSItemAttributeMask valid = 0;

    // Every requested bit must be present. With size and mode set, valid is 64 + 2 = 66: asking
    // for size gives true, but size with uid is 72, and 66 & 72 is 64, so the answer is false. An
    // empty mask gives true.
    bool isValid(FSItemAttributeMask attribute) const noexcept { return (valid & attribute) == attribute; }

    // Setters that mark the attribute valid.
    void setUID(std::uint32_t v) { uid = v; valid |= FSItemAttribute::uid; }
    void setGID(std::uint32_t v) { gid = v; valid |= FSItemAttribute::gid; }
    void setMode(std::uint32_t v) { mode = v; valid |= FSItemAttribute::mode; }
    void setType(FSItemType v) { type = v; valid |= FSItemAttribute::type; }
    void setLinkCount(std::uint32_t v) { linkCount = v; valid |= FSItemAttribute::linkCount; }
    // Setting zero still marks the attribute valid, which keeps "no flags" distinct from "flags
    // not given". The other setters work the same way.
    void setFlags(std::uint32_t v) { flags = v; valid |= FSItemAttribute::flags; }
    void setSize(std::uint64_t v) { size = v; valid |= FSItemAttribute::size; }
    void setAllocSize(std::uint64_t v) { allocSize = v; valid |= FSItemAttribute::allocSize; }
    void setDeviceNumber(std::uint64_t v) { deviceNumber = v; valid |= FSItemAttribute::deviceNumber; }
    void setFileID(FSItemID v) { fileID = v; valid |= FSItemAttribute::fileID; }
    void setParentID(FSItemID v) { parentID = v; valid |= FSItemAttribute::parentID; }
    void setSupportsLimitedXAttrs(bool v) {
      supportsLimitedXAttrs = v; valid |= FSItemAttribute::supportsLimitedXAttrs;
    }
    void setInhibitKernelOffloadedIO(bool v) {
      inhibitKernelOffloadedIO = v; valid |= FSItemAttribute::inhibitKernelOffloadedIO;
    }
    void setModifyTime(timespec v) { modifyTime = v; valid |= FSItemAttribute::modifyTime; }
    void setAddedTime(timespec v) { addedTime = v; valid |= FSItemAttribute::addedTime; }
    void setChangeTime(timespec v) { changeTime = v; valid |= FSItemAttribute::changeTime; }
    void setAccessTime(timespec v) { accessTime = v; valid |= FSItemAttribute::accessTime; }
    void setBirthTime(timespec v) { birthTime = v; valid |= FSItemAttribute::birthTime; }
    void setBackupTime(timespec v) { backupTime = v; valid |= FSItemAttribute::backupTime; }
  };

  FSItemAttributes() = default;
  // Takes over the valid mask along with the values, so fields assigned directly, without a
  // setter, stay unmarked.
  explicit FSItemAttributes(const Values& values) : values_(values) {}
  virtual ~FSItemAttributes() = default;
  // The mutex cannot be copied. An independent copy is made by passing a snapshot() to the
  // constructor above.
  FSItemAttributes(const FSItemAttributes&) = delete;
  FSItemAttributes& operator=(const FSItemAttributes&) = delete;

  // All attributes, read at one moment.
  Values snapshot() const {
    std::lock_guard guard(lock_);
    return values_;
  }
  // Runs change(Values&) under the lock; readers see all of it or none of it.
  // The change must not touch this object again.
  template <class Change> void update(Change&& change) {
    // The mutex is not recursive, so the change must work through the Values it is given, not this
    // object's getters or setters. If it throws, the lock is released but the fields already
    // changed keep their new values.
    std::lock_guard guard(lock_);
    change(values_);
  }

  // Tests a copy, so the answer can be outdated once another thread writes. To check an attribute
  // and then use it, take one snapshot() and do both on that.
  bool isValid(FSItemAttributeMask attribute) const { return snapshot().isValid(attribute); }
  // Marks every attribute as not valid; the values stay.
  void invalidateAllProperties() {
    // Getters still return the old values after this; only the mask tells that they no longer
    // count.
    update([](Values& v) { v.valid = 0; });
  }

  // Like the getters below, returns the stored value whether or not it is valid; an attribute
  // never set reads as its default.
  std::uint32_t uid() const { return get(&Values::uid); }
  std::uint32_t gid() const { return get(&Values::gid); }
  std::uint32_t mode() const { return get(&Values::mode); }
  FSItemType type() const { return get(&Values::type); }
  std::uint32_t linkCount() const { return get(&Values::linkCount); }
  std::uint32_t flags() const { return get(&Values::flags); }
  std::uint64_t size() const { return get(&Values::size); }
  std::uint64_t allocSize() const { return get(&Values::allocSize); }
  std::uint64_t deviceNumber() const { return get(&Values::deviceNumber); }
  FSItemID fileID() const { return get(&Values::fileID); }
  FSItemID parentID() const { return get(&Values::parentID); }
  bool supportsLimitedXAttrs() const { return get(&Values::supportsLimitedXAttrs); }
  bool inhibitKernelOffloadedIO() const { return get(&Values::inhibitKernelOffloadedIO); }
  timespec modifyTime() const { return get(&Values::modifyTime); }
  timespec addedTime() const { return get(&Values::addedTime); }
  timespec changeTime() const { return get(&Values::changeTime); }
  timespec accessTime() const { return get(&Values::accessTime); }
  timespec birthTime() const { return get(&Values::birthTime); }
  timespec backupTime() const { return get(&Values::backupTime); }

  // Like the setters below, hands the matching Values setter to set(), so the pairing of a field
  // with its valid bit is kept in one place.
  void setUID(std::uint32_t v) { set(&Values::setUID, v); }
  void setGID(std::uint32_t v) { set(&Values::setGID, v); }
  void setMode(std::uint32_t v) { set(&Values::setMode, v); }
  void setType(FSItemType v) { set(&Values::setType, v); }
  void setLinkCount(std::uint32_t v) { set(&Values::setLinkCount, v); }
  void setFlags(std::uint32_t v) { set(&Values::setFlags, v); }
  // Size and allocSize set by two calls can be seen half changed by a reader in between; update()
  // sets both under one lock.
  void setSize(std::uint64_t v) { set(&Values::setSize, v); }
  void setAllocSize(std::uint64_t v) { set(&Values::setAllocSize, v); }
  void setDeviceNumber(std::uint64_t v) { set(&Values::setDeviceNumber, v); }
  void setFileID(FSItemID v) { set(&Values::setFileID, v); }
  void setParentID(FSItemID v) { set(&Values::setParentID, v); }
  void setSupportsLimitedXAttrs(bool v) { set(&Values::setSupportsLimitedXAttrs, v); }
  void setInhibitKernelOffloadedIO(bool v) { set(&Values::setInhibitKernelOffloadedIO, v); }
  void setModifyTime(timespec v) { set(&Values::setModifyTime, v); }
  void setAddedTime(timespec v) { set(&Values::setAddedTime, v); }
  void setChangeTime(timespec v) { set(&Values::setChangeTime, v); }
  void setAccessTime(timespec v) { set(&Values::setAccessTime, v); }
  void setBirthTime(timespec v) { set(&Values::setBirthTime, v); }
  void setBackupTime(timespec v) { set(&Values::setBackupTime, v); }

private:
  // Returns a copy made while the lock is held, so a timespec cannot come back with seconds from
  // one write and nanoseconds from another.
  template <class T> T get(T Values::*member) const {
    std::lock_guard guard(lock_);
    return values_.*member;
  }
  // Runs the given setter under the lock, so the value and its valid bit change together for other
  // threads. T is deduced from both the setter and the value, so their types must match exactly.
  template <class T> void set(void (Values::*setter)(T), T value) {
    std::lock_guard guard(lock_);
    (values_.*setter)(value);
  }

  // Mutable because the const readers lock it too.
  mutable std::mutex lock_;
  Values values_;
};

} // namespace fskit
