/*
 * Maps volume items to the node numbers the kernel uses and counts the kernel's references to
 * them. acquire() hands out numbers; when release() drops the last reference, the item waits in a
 * reclaiming table until reclaimed() is called, and lookups that met it meanwhile are run again.
 * One lock guards the tables, and callbacks run outside it. Opens and closes of a node take turns
 * through serialize(), where waiting steps run on a separate thread that has its own queue and
 * lock.
 */
#include "NodeTable.h"

#include "log/Logger.h"
#include "support/ShrinkIndex.h"

#include <sys/stat.h>

namespace fskit::kernel {

namespace {
const oslog::Logger& log() {
  static const oslog::Logger logger("fskit", "kernel");
  return logger;
}
} // namespace

// Steps still queued are run before the thread ends, since runPosted leaves only when ending is
// set and the queue is empty.
NodeTable::~NodeTable() {
  std::thread poster;
  {
    std::lock_guard guard(posted_->lock);
    posted_->ending = true;
    poster = std::move(poster_);
  }
  posted_->wake.notify_all();
  if (!poster.joinable()) return;
  // The last step may have held the last reference to the table's owner.
  if (poster.get_id() == std::this_thread::get_id()) poster.detach();
  else poster.join();
}

void NodeTable::post(std::function<void()> step) {
  {
    std::lock_guard guard(posted_->lock);
    posted_->steps.push_back(std::move(step));
    // Started with the first step and under the lock, so two callers cannot both start a thread.
    if (!poster_.joinable()) poster_ = std::thread(runPosted, posted_);
  }
  posted_->wake.notify_one();
}

// Holds its own reference to the queue, so a detached thread can finish after the table is gone.
// Steps run without the lock and may post further ones.
void NodeTable::runPosted(std::shared_ptr<Posted> posted) {
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock guard(posted->lock);
      posted->wake.wait(guard, [&] { return !posted->steps.empty() || posted->ending; });
      if (posted->steps.empty()) return;
      step = std::move(posted->steps.front());
      posted->steps.pop_front();
    }
    step();
  }
}

void NodeTable::setRoot(FSItemRef root) {
  std::lock_guard guard(lock_);
  ids_[root.get()] = rootID;
  Node node;
  node.id = rootID;
  node.item = std::move(root);
  // The root starts with one reference, but release() keeps it in the table even at zero.
  node.references = 1;
  nodes_[rootID] = std::move(node);
}

// Returns the item's number with one more reference, making a node if it has none. An item being
// reclaimed gets no number; retry, if given, runs once the reclaim has ended.
std::optional<std::uint64_t> NodeTable::acquire(const FSItemRef& item, std::function<void()> retry) {
  std::lock_guard guard(lock_);
  if (auto reclaim = reclaiming_.find(item.get()); reclaim != reclaiming_.end()) {
    if (retry) reclaim->second.retries.push_back(std::move(retry));
    return std::nullopt;
  }
  if (auto known = ids_.find(item.get()); known != ids_.end()) {
    ++nodes_.at(known->second).references;
    return known->second;
  }
  std::uint64_t id = nextID_++;
  ids_[item.get()] = id;
  Node node;
  node.id = id;
  node.item = item;
  node.references = 1;
  nodes_[id] = std::move(node);
  return id;
}

bool NodeTable::retain(std::uint64_t id) {
  std::lock_guard guard(lock_);
  auto node = nodes_.find(id);
  if (node == nodes_.end()) return false;
  ++node->second.references;
  return true;
}

// A returned item has lost its last reference. The caller has to report the end of its reclaim
// with reclaimed(), or later lookups of that item stay parked.
FSItemRef NodeTable::release(std::uint64_t id, std::uint64_t count) {
  std::lock_guard guard(lock_);
  auto found = nodes_.find(id);
  if (found == nodes_.end()) {
    log().error("Forget of unknown node {}", id);
    return nullptr;
  }
  Node& node = found->second;
  if (count > node.references) {
    log().error("Forget of {} references of node {} that has {}", count, id, node.references);
    // Clamped because the count is unsigned: 3 minus 5 would wrap to a huge number and keep the
    // node for good.
    count = node.references;
  }
  node.references -= count;
  if (node.references > 0 || id == rootID) return nullptr;
  FSItemRef item = std::move(node.item);
  ids_.erase(item.get());
  nodes_.erase(found);
  support::shrinkIndex(ids_);
  support::shrinkIndex(nodes_);
  // Entered under the same lock that removed the node, so no acquire can slip in between. The
  // stored reference keeps the item's address, which is the key, from being used by another item.
  reclaiming_[item.get()] = Reclaiming{item, {}};
  return item;
}

void NodeTable::reclaimed(const FSItemRef& item) {
  std::vector<std::function<void()>> retries;
  {
    std::lock_guard guard(lock_);
    auto found = reclaiming_.find(item.get());
    if (found == reclaiming_.end()) return;
    retries = std::move(found->second.retries);
    reclaiming_.erase(found);
    support::shrinkIndex(reclaiming_);
  }
  // Run after the lock is released, as a retry may call acquire, which takes it again.
  for (auto& retry : retries) retry();
}

FSItemRef NodeTable::item(std::uint64_t id) const {
  std::lock_guard guard(lock_);
  auto node = nodes_.find(id);
  return node == nodes_.end() ? nullptr : node->second.item;
}

void NodeTable::placeDirectory(std::uint64_t id, std::uint64_t ino, std::uint64_t parent) {
  std::lock_guard guard(lock_);
  auto node = nodes_.find(id);
  if (node == nodes_.end()) return;
  node->second.ino = ino;
  node->second.parent = parent;
}

void NodeTable::noteOwner(std::uint64_t id, std::uint32_t mode, std::uint32_t gid) {
  // Only directories matter, since the group is noted for what is later created inside them.
  if (!S_ISDIR(mode)) return;
  std::lock_guard guard(lock_);
  auto node = nodes_.find(id);
  if (node == nodes_.end()) return;
  node->second.gid = gid;
  node->second.setGroupID = (mode & S_ISGID) != 0;
}

// Gives a group only for a directory with the set-group-ID bit, whose new items take the
// directory's group. Otherwise the choice stays with the caller.
std::optional<std::uint32_t> NodeTable::inheritedGroup(std::uint64_t id) const {
  std::lock_guard guard(lock_);
  auto node = nodes_.find(id);
  if (node == nodes_.end() || !node->second.setGroupID) return std::nullopt;
  return node->second.gid;
}

void NodeTable::moved(std::uint64_t id, std::uint64_t parent) {
  std::lock_guard guard(lock_);
  // A parent of 0 means the node was not placed as a directory, and it stays that way.
  if (auto node = nodes_.find(id); node != nodes_.end() && node->second.parent != 0) node->second.parent = parent;
}

NodeTable::ListingNumbers NodeTable::listingNumbers(std::uint64_t id) const {
  std::lock_guard guard(lock_);
  ListingNumbers numbers;
  auto node = nodes_.find(id);
  if (node == nodes_.end()) return numbers;
  numbers.self = node->second.ino;
  // The root's parent is outside the volume: a listing shows the root itself.
  std::uint64_t parent = id == rootID ? rootID : node->second.parent;
  if (auto above = nodes_.find(parent); above != nodes_.end()) numbers.parent = above->second.ino;
  return numbers;
}

void NodeTable::opened(std::uint64_t id, FSVolumeOpenModes modes) {
  std::lock_guard guard(lock_);
  auto node = nodes_.find(id);
  if (node == nodes_.end()) return;
  if (modes & FSVolumeOpenMode::read) ++node->second.readers;
  if (modes & FSVolumeOpenMode::write) ++node->second.writers;
  if (modes & FSVolumeOpenMode::append) ++node->second.appenders;
}

// Returns the modes that remaining opens still hold. With one reader and one reader-writer,
// closing the latter leaves read. The checks against zero keep an unmatched close from wrapping a
// counter.
FSVolumeOpenModes NodeTable::closed(std::uint64_t id, FSVolumeOpenModes modes) {
  std::lock_guard guard(lock_);
  auto node = nodes_.find(id);
  if (node == nodes_.end()) return 0;
  auto& n = node->second;
  if ((modes & FSVolumeOpenMode::read) && n.readers > 0) --n.readers;
  if ((modes & FSVolumeOpenMode::write) && n.writers > 0) --n.writers;
  if ((modes & FSVolumeOpenMode::append) && n.appenders > 0) --n.appenders;
  return (n.readers ? FSVolumeOpenMode::read : 0) | (n.writers ? FSVolumeOpenMode::write : 0) |
         (n.appenders ? FSVolumeOpenMode::append : 0);
}

// Runs one step per node at a time. A step must call the function it is given when it is finished,
// or the node's later steps wait forever. For an unknown node the step runs at once, without
// taking turns.
void NodeTable::serialize(std::uint64_t id, std::function<void(std::function<void()>)> step) {
  {
    std::lock_guard guard(lock_);
    auto node = nodes_.find(id);
    if (node != nodes_.end()) {
      if (node->second.busy) {
        node->second.queued.push_back(std::move(step));
        return;
      }
      node->second.busy = true;
    }
  }
  step([this, id] { runNext(id); });
}

void NodeTable::runNext(std::uint64_t id) {
  std::function<void(std::function<void()>)> step;
  {
    std::lock_guard guard(lock_);
    auto node = nodes_.find(id);
    if (node == nodes_.end()) return;
    if (node->second.queued.empty()) {
      // Cleared only when nothing waits; until then new steps go to the back of the queue.
      node->second.busy = false;
      return;
    }
    step = std::move(node->second.queued.front());
    node->second.queued.erase(node->second.queued.begin());
  }
  // Posted instead of called here, so that steps which finish at once do not nest ever deeper on
  // one stack.
  post([this, id, step = std::move(step)] { step([this, id] { runNext(id); }); });
}

// Empties the table, root included, whatever the reference counts say, and leaves the items to the
// caller. They are not marked as reclaiming.
std::vector<FSItemRef> NodeTable::takeAll() {
  std::lock_guard guard(lock_);
  std::vector<FSItemRef> items;
  items.reserve(nodes_.size());
  for (auto& [id, node] : nodes_) items.push_back(std::move(node.item));
  nodes_.clear();
  ids_.clear();
  return items;
}

// Counts hash buckets, not entries, so it shows whether the tables really shrink after nodes are
// dropped.
std::size_t NodeTable::indexSlots() const {
  std::lock_guard guard(lock_);
  return nodes_.bucket_count() + ids_.bucket_count() + reclaiming_.bucket_count();
}

} // namespace fskit::kernel
