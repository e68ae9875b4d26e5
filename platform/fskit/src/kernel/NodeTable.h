#pragma once

#include "fskit/FSItem.h"
#include "fskit/FSVolumeOpenModes.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fskit::kernel {

// The items the kernel knows, by the node ids it was given. A node counts
// references: one for each entry the kernel was told of and has not forgotten,
// and one for each item the host holds for a moment between the volume's
// answer and its reply to the kernel. When none remain the item is reclaimed.
// Node ids are never reused within a session, so generations stay 0.
class NodeTable {
public:
  static constexpr std::uint64_t rootID = 1;

  NodeTable() = default;
  ~NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // Enters the root item with the kernel's own, never forgotten reference.
  void setRoot(FSItemRef root);

  // Adds one reference to the item's node, making one if needed, and returns
  // its id. While the item is being reclaimed it returns nothing and keeps
  // `retry`, which runs once the reclaim has finished: an answer that came
  // before the reclaim may have been counted away by it.
  std::optional<std::uint64_t> acquire(const FSItemRef& item, std::function<void()> retry = {});
  // Adds a reference to a node the kernel named; false for an unknown node.
  bool retain(std::uint64_t id);
  // Drops up to `count` references; returns the item when none are left, and
  // the caller reclaims it and then calls reclaimed().
  FSItemRef release(std::uint64_t id, std::uint64_t count);
  void reclaimed(const FSItemRef& item);

  FSItemRef item(std::uint64_t id) const;

  // A listing's "." and ".." carry the inode numbers stat shows for the
  // directory and its parent. The table keeps, for the directories the kernel
  // was told of, the number it was told and the node it was entered under.
  void placeDirectory(std::uint64_t id, std::uint64_t ino, std::uint64_t parent);
  // A new item takes its group from a set-group-ID directory, as on a local
  // disk. The table keeps each directory's group and that bit from the last
  // attributes the kernel was given, which its own checks use too.
  void noteOwner(std::uint64_t id, std::uint32_t mode, std::uint32_t gid);
  std::optional<std::uint32_t> inheritedGroup(std::uint64_t id) const;
  // A rename entered the node under `parent`.
  void moved(std::uint64_t id, std::uint64_t parent);
  struct ListingNumbers {
    std::uint64_t self = 0; // 0: not known
    std::uint64_t parent = 0;
  };
  ListingNumbers listingNumbers(std::uint64_t id) const;

  // Open modes of a node: opened() counts one open, closed() drops one and
  // returns the modes its other opens keep.
  void opened(std::uint64_t id, FSVolumeOpenModes modes);
  FSVolumeOpenModes closed(std::uint64_t id, FSVolumeOpenModes modes);

  // Runs the opens and closes of one node one after another, so the volume
  // sees them in the order their modes were counted: `step` gets the function
  // that starts the next one and must call it once. A step that waited runs on
  // the table's own thread, never inside the call of `next`: the volume may
  // still hold its locks while it replies to the step before.
  void serialize(std::uint64_t id, std::function<void(std::function<void()> next)> step);

  // Runs `step` on the table's own thread, after the steps posted before it: for
  // work that must not run inside a volume's reply, which may hold its locks.
  void later(std::function<void()> step) { post(std::move(step)); }

  // Every node still held, for the end of the session; the table is emptied.
  std::vector<FSItemRef> takeAll();

  // The slots of the table's indexes, all together: what they take beside
  // their entries.
  std::size_t indexSlots() const;

private:
  struct Node {
    std::uint64_t id = 0;
    FSItemRef item;
    std::uint64_t references = 0;
    std::uint64_t readers = 0;
    std::uint64_t writers = 0;
    std::uint64_t appenders = 0;
    std::uint64_t ino = 0;    // directories only
    std::uint64_t parent = 0;
    std::uint32_t gid = 0;    // directories only
    bool setGroupID = false;
    bool busy = false;
    std::vector<std::function<void(std::function<void()>)>> queued;
  };
  void runNext(std::uint64_t id);

  // Steps that waited, run in order on a thread started on first use. The
  // thread keeps the queue alive, so the table may go while a step runs.
  struct Posted {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> steps;
    bool ending = false;
  };
  void post(std::function<void()> step);
  static void runPosted(std::shared_ptr<Posted> posted);
  const std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
  std::thread poster_; // started and ended under posted_->lock
  struct Reclaiming {
    FSItemRef item;
    std::vector<std::function<void()>> retries;
  };

  mutable std::mutex lock_;
  std::uint64_t nextID_ = rootID + 1;
  std::unordered_map<std::uint64_t, Node> nodes_;
  std::unordered_map<const FSItem*, std::uint64_t> ids_;
  std::unordered_map<const FSItem*, Reclaiming> reclaiming_;
};

} // namespace fskit::kernel
