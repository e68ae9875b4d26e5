#pragma once

#include "ZVFSModule/ItemAttributes.h"
#include "ZVFSModule/ListedEntries.h"

#include "ZVFoundation/AsyncReadWriteLock.h"

#include "fskit/FSFileName.h"
#include "fskit/FSItem.h"
#include "fskit/FSItemAttributes.h"
#include "fskit/FSItemID.h"

#include "concurrency/Task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZVFSModule {



// One live file-system object of a volume, as FSKit holds it. Identity is the
// item identifier (FUSE node id + 1), fixed when the item is made. Its mutable
// state (file handle, state, debug name, attribute contents) belongs to
// whoever holds its lock through Item::withLocks; the fields are also safe to
// read from any thread, so a stray read is a logic error, never a data race.
class Item final : public fskit::FSItem, public std::enable_shared_from_this<Item> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  // dangling: the file system gave the item's node id to another object; the item
  // stays FSKit's (with its open handle) until reclaimed.
  enum class State { active, reclaimed, dangling };
  class FileHandle;
  class Store;

  // How a task holds an item: shared (reading, possibly allowed to upgrade)
  // or exclusive (writing).
  struct LockMode {
    bool writing = false;
    bool upgradable = false;

    static constexpr LockMode reading(bool upgradable = false) { return {false, upgradable}; }
    static constexpr LockMode exclusive() { return {true, false}; }
    // Every reading mode is below writing; the two reading modes are unordered.
    bool operator==(const LockMode& other) const {
      return writing == other.writing && (writing || upgradable == other.upgradable);
    }
    bool operator<(const LockMode& other) const { return !writing && other.writing; }
  };

  // A plain lock request; a request without an item is ignored.
  struct LockStateConstraint {
    bool writing = false;
    std::shared_ptr<Item> item;

    static LockStateConstraint reading(std::shared_ptr<Item> item) { return {false, std::move(item)}; }
    static LockStateConstraint exclusive(std::shared_ptr<Item> item) { return {true, std::move(item)}; }
  };

  // A lock request that may ask for an upgradable reading hold.
  struct UpgradableLockStateConstraint {
    bool writing = false;
    std::shared_ptr<Item> item;
    bool upgradable = false;

    static UpgradableLockStateConstraint reading(std::shared_ptr<Item> item, bool upgradable) {
      return {false, std::move(item), upgradable};
    }
    static UpgradableLockStateConstraint exclusive(std::shared_ptr<Item> item) { return {true, std::move(item), false}; }
  };

  // The items a task holds, keyed by identifier, with the modes it asked for.
  struct HeldItem {
    std::shared_ptr<Item> item;
    LockMode mode;
  };
  using LockState = std::map<fskit::FSItemID, HeldItem>;

  // The upgrade step handed to an operation of an upgradable request.
  using Upgrade = std::function<concurrency::Task<void>()>;

  // Items are made only by Item::Store::get.
  Item(Passkey, fskit::FSItemID fileID, std::uint64_t generation = 0);

  fskit::FSItemID identifier() const noexcept { return identifier_; }
  // The generation the file system gave the object with its node id.
  std::uint64_t generation() const noexcept { return generation_; }
  // The FUSE node id of the item. Identifier 0 (an unknown node) has none:
  // fails with fskit's POSIX EIO instead of wrapping around.
  std::uint64_t nodeID() const;

  ZVFoundation::AsyncReadWriteLock& lock() noexcept { return lock_; }
  // The item's attributes; the object is fixed, its contents change.
  const std::shared_ptr<ItemAttributes>& attributes() const noexcept { return attributes_; }

  State state() const noexcept { return state_.load(std::memory_order_acquire); }
  void setState(State state) noexcept { state_.store(state, std::memory_order_release); }

  // Attributes an entry reply just gave, kept for the one attribute request
  // that follows the lookup: until `until` (the file system's own validity of
  // them) and for one taking only.
  void keepEntryAttributes(std::chrono::steady_clock::time_point until) noexcept;
  bool takeEntryAttributes() noexcept;

  // A directory's entries that its last listing looked up, for the lookups that follow.
  ListedEntries& listedEntries() noexcept { return listedEntries_; }

  // The handle operations use: the one every open shares, else the one the
  // opens for appending share (reads and attribute changes are the same
  // through it).
  std::shared_ptr<FileHandle> fh() const;
  std::shared_ptr<FileHandle> sharedFH() const;
  void setFH(std::shared_ptr<FileHandle> handle);
  // The handle of the opens for appending, opened with O_APPEND, so that their
  // writes land at the end of the file whoever else writes to it.
  std::shared_ptr<FileHandle> appendFH() const;
  void setAppendFH(std::shared_ptr<FileHandle> handle);

  // The name the item was last seen under. Reading checks for a reading hold,
  // writing for a writing hold (a missing hold is logged, nothing more).
  fskit::FSFileNameRef debugName() const;
  void setDebugName(fskit::FSFileNameRef name);

  // Logs "State of item %s accessed without item being locked" unless the
  // current task holds the item for writing or in exactly `mode`.
  void assertLocked(LockMode mode) const;

  std::string debugDescription() const override;
  // Equal when `other` is an Item with the same identifier; hashes by identifier.
  bool isEqual(const fskit::FSItem& other) const;
  std::size_t hash() const noexcept { return std::hash<fskit::FSItemID>{}(identifier_); }

  // The current task's held items.
  static LockState lockState();

  // A name for log lines: the name's text between double quotes, or "<n/a>".
  static std::string logName(const fskit::FSFileNameRef& name);

  // Locks the requested items (ascending identifier, each once, in its
  // strongest listed mode), runs operation() (returning Task<R>) with the
  // holds recorded in lockState(), releases in reverse order, and returns or
  // rethrows its outcome. Waits ignore cancellation.
  template <class Operation>
  static auto withLocks(std::vector<LockStateConstraint> constraints, Operation operation)
      -> concurrency::Task<typename std::invoke_result_t<Operation&>::value_type>;

  // The same for an upgradable request; operation(Upgrade) receives the upgrade
  // step, which turns the upgradable reading holds into writing holds. When
  // another task's upgrade of the same item is pending, the step fails, and
  // the whole operation runs again with those items locked for writing.
  template <class Operation>
  static auto withLocks(std::vector<UpgradableLockStateConstraint> constraints, Operation operation)
      -> concurrency::Task<typename std::invoke_result_t<Operation&, Upgrade>::value_type>;

  // Never suspends: takes every lock at once or none. Runs operation()
  // (synchronous) and gives its result (true for void), or nothing when a lock
  // was not free (the operation did not run).
  template <class Operation> static auto tryWithLocks(std::vector<LockStateConstraint> constraints, Operation operation);

private:
  struct Request {
    std::vector<HeldItem> entries; // ascending identifier
    bool upgradeOffered = false;
  };

  static Request makeRequest(std::vector<HeldItem> listed);
  static LockState merged(const Request& request);
  static concurrency::Task<void> lockAll(const Request& request, bool upgrade);
  static void unlockAll(const Request& request) noexcept;
  static Upgrade upgradeStep(const Request& request);
  static concurrency::Task<void> noUpgrade();
  static bool isLockUpgradeFailure(const std::exception_ptr& error);

  template <class R, class Operation>
  static concurrency::Task<R> attempt(const Request& request, bool upgrade, Upgrade handler, Operation& operation);
  template <class R, class Operation>
  static concurrency::Task<R> run(Request request, Operation operation);
  template <class R, class Operation> static concurrency::Task<R> bound(LockState state, Operation& operation);

  fskit::FSItemID identifier_;
  std::uint64_t generation_;
  ZVFoundation::AsyncReadWriteLock lock_;
  std::atomic<State> state_{State::active};
  std::shared_ptr<ItemAttributes> attributes_;
  std::atomic<std::chrono::steady_clock::rep> entryAttributesUntil_{0}; // 0: none kept
  ListedEntries listedEntries_;
  mutable std::mutex fieldsLock_; // the three references below
  fskit::FSFileNameRef debugName_;
  std::shared_ptr<FileHandle> fh_;
  std::shared_ptr<FileHandle> appendFH_;
};

using ItemRef = std::shared_ptr<Item>;

} // namespace ZVFSModule

#include "ZVFSModule/ItemWithLocks.h"
