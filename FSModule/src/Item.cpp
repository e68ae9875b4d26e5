/*
 * Holds the per-item state of the file system: identity, cached attributes, open file handles and
 * a debug name. Handles and name are guarded by fieldsLock_, while the entry-attribute deadline is
 * a lone atomic. The debug name also expects the task to hold the item's own lock, which
 * assertLocked checks against the task's lock state.
 */
#include "ZVFSModule/Item.h"

#include "ZVFSModule/ItemAttributes.h"
#include "ZVFSModule/ItemIdentifier.h"

#include "Common/Logger.h"

#include <fmt/format.h>

#include <ctime>

namespace ZVFSModule {

// The five times share one clock reading, so a new item shows them equal. The values are
// placeholders, which is why invalidateAllProperties comes after the update: called earlier, it
// would not cover what the update sets.
Item::Item(Passkey, fskit::FSItemID fileID, std::uint64_t generation)
    : identifier_(fileID), generation_(generation), attributes_(std::make_shared<ItemAttributes>(fileID)) {
  timespec now{};
  timespec_get(&now, TIME_UTC);
  attributes_->update([&](fskit::FSItemAttributes::Values& values) {
    values.setFileID(fileID);
    values.setSize(0);
    values.setFlags(0);
    values.setAddedTime(now);
    values.setBirthTime(now);
    values.setChangeTime(now);
    values.setModifyTime(now);
    values.setAccessTime(now);
  });
  attributes_->invalidateAllProperties();
}

// The qualified name is needed because this member hides the free function of the same name.
std::uint64_t Item::nodeID() const { return ZVFSModule::nodeID(identifier_); }

void Item::keepEntryAttributes(std::chrono::steady_clock::time_point until) noexcept {
  entryAttributesUntil_.store(until.time_since_epoch().count(), std::memory_order_release);
}

// The exchange makes the deadline good for one use: of two concurrent callers, one gets it and the
// other sees 0, which stands for none. An expired deadline is used up as well.
bool Item::takeEntryAttributes() noexcept {
  auto until = entryAttributesUntil_.exchange(0, std::memory_order_acq_rel);
  return until != 0 && std::chrono::steady_clock::now().time_since_epoch().count() < until;
}

// Prefers the shared handle and falls back to the append handle; null if neither is set. The
// returned reference keeps the handle alive after the lock is released.
std::shared_ptr<Item::FileHandle> Item::fh() const {
  std::lock_guard guard(fieldsLock_);
  return fh_ ? fh_ : appendFH_;
}

std::shared_ptr<Item::FileHandle> Item::sharedFH() const {
  std::lock_guard guard(fieldsLock_);
  return fh_;
}

std::shared_ptr<Item::FileHandle> Item::appendFH() const {
  std::lock_guard guard(fieldsLock_);
  return appendFH_;
}

void Item::setAppendFH(std::shared_ptr<FileHandle> handle) {
  std::lock_guard guard(fieldsLock_);
  appendFH_ = std::move(handle);
}

void Item::setFH(std::shared_ptr<FileHandle> handle) {
  std::lock_guard guard(fieldsLock_);
  fh_ = std::move(handle);
}

fskit::FSFileNameRef Item::debugName() const {
  assertLocked(LockMode::reading());
  std::lock_guard guard(fieldsLock_);
  return debugName_;
}

void Item::setDebugName(fskit::FSFileNameRef name) {
  assertLocked(LockMode::exclusive());
  std::lock_guard guard(fieldsLock_);
  debugName_ = std::move(name);
}

// A mismatch is logged and not thrown, so the caller goes on. Holding the item for writing
// satisfies a demand for either mode.
void Item::assertLocked(LockMode mode) const {
  auto held = lockState();
  auto found = held.find(identifier_);
  if (found != held.end() && (found->second.mode.writing || found->second.mode == mode)) return;
  ZVCommon::Logger::fsModule().error("State of item {} accessed without item being locked", debugDescription());
}

std::string Item::debugDescription() const {
  return fmt::format("<ZVFSModule.Item: {}; fileID = {}>", static_cast<const void*>(this), identifier_);
}

// Compares identifiers alone, so two objects for the same number count as equal even if their
// generations differ.
bool Item::isEqual(const fskit::FSItem& other) const {
  auto* item = dynamic_cast<const Item*>(&other);
  return item && item->identifier_ == identifier_;
}

std::string Item::logName(const fskit::FSFileNameRef& name) {
  if (!name) return "<n/a>";
  auto text = name->string();
  if (!text) return "<n/a>";
  return "\"" + *text + "\"";
}

} // namespace ZVFSModule
