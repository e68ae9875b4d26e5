/*
 * Turns lists of lock constraints into requests and takes, upgrades and releases the item locks
 * they name. makeRequest sorts and merges the list, lockAll acquires in that order, and unlockAll
 * releases in reverse. What a task holds is kept in a task-local LockState keyed by identifier,
 * which merged extends for work nested inside it.
 */
#include "ZVFSModule/Item.h"

#include <algorithm>

namespace ZVFSModule {

namespace {

// The upgrade step met another task's pending upgrade of the same item.
struct LockUpgradeError {};

using RWMode = ZVFoundation::AsyncReadWriteLock::Mode;

// writing > reading(upgradable) > reading.
int strength(const Item::LockMode& mode) { return mode.writing ? 2 : mode.upgradable ? 1 : 0; }

// Upgrades one item after another and stops at the first refusal. Items upgraded before it stay
// upgraded, so the caller still has to release the whole request.
concurrency::Task<void> upgradeItems(std::vector<ItemRef> items) {
  for (const auto& item : items) {
    auto upgrading = item->lock().upgrade();
    bool upgraded = co_await upgrading;
    if (!upgraded) throw LockUpgradeError{};
  }
}

} // namespace

namespace detail {

// One TaskLocal serves the whole process, while the state read through it belongs to the current
// task.
concurrency::TaskLocal<Item::LockState>& itemLockState() {
  static concurrency::TaskLocal<Item::LockState> local;
  return local;
}

std::vector<Item::HeldItem> listedItems(const std::vector<Item::LockStateConstraint>& constraints) {
  std::vector<Item::HeldItem> listed;
  for (const auto& constraint : constraints) {
    if (!constraint.item) continue;
    listed.push_back({constraint.item, constraint.writing ? Item::LockMode::exclusive() : Item::LockMode::reading()});
  }
  return listed;
}

std::vector<Item::HeldItem> listedItems(const std::vector<Item::UpgradableLockStateConstraint>& constraints) {
  std::vector<Item::HeldItem> listed;
  // Null items are skipped, so callers can pass optional items as they are. Writing takes
  // precedence over upgradable when both are set.
  for (const auto& constraint : constraints) {
    if (!constraint.item) continue;
    listed.push_back({constraint.item, constraint.writing ? Item::LockMode::exclusive()
                                                          : Item::LockMode::reading(constraint.upgradable)});
  }
  return listed;
}

} // namespace detail

Item::LockState Item::lockState() { return detail::itemLockState().get(); }

// Duplicates collapse into one entry with the strongest mode, because locking an item twice in one
// request would make the task wait for itself. Sorted entries give all requests the same
// acquisition order, so two of them cannot each wait for the other. Example: 5 reading, 3
// upgradable, 5 exclusive becomes 3 upgradable, 5 exclusive.
Item::Request Item::makeRequest(std::vector<HeldItem> listed) {
  Request request;
  LockState byIdentifier; // ordered by unsigned identifier
  for (auto& entry : listed) {
    if (entry.mode.upgradable && !entry.mode.writing) request.upgradeOffered = true;
    auto [found, inserted] = byIdentifier.try_emplace(entry.item->identifier(), entry);
    if (!inserted && strength(entry.mode) > strength(found->second.mode)) found->second.mode = entry.mode;
  }
  request.entries.reserve(byIdentifier.size());
  for (auto& [identifier, entry] : byIdentifier) request.entries.push_back(std::move(entry));
  return request;
}

// Returns the state as it would be with the request held; the task's own state is not changed. An
// item already held keeps its mode unless the request writes it, so a plain read never lowers an
// exclusive hold.
Item::LockState Item::merged(const Request& request) {
  LockState state = lockState();
  for (const auto& entry : request.entries) {
    auto [found, inserted] = state.try_emplace(entry.item->identifier(), entry);
    if (!inserted && entry.mode.writing) found->second.mode = LockMode::exclusive();
  }
  return state;
}

concurrency::Task<void> Item::lockAll(const Request& request, bool upgrade) {
  for (const auto& entry : request.entries) {
    // With upgrade set, upgradable entries are locked for writing from the start, which leaves no
    // later upgrade step that could fail.
    bool writing = entry.mode.writing || (upgrade && entry.mode.upgradable);
    auto locking = entry.item->lock_.lock(writing ? RWMode::writing : RWMode::reading);
    co_await locking;
  }
}

void Item::unlockAll(const Request& request) noexcept {
  for (auto entry = request.entries.rbegin(); entry != request.entries.rend(); ++entry) entry->item->lock_.unlock();
}

Item::Upgrade Item::upgradeStep(const Request& request) {
  std::vector<ItemRef> upgradable;
  for (const auto& entry : request.entries) {
    if (!entry.mode.writing && entry.mode.upgradable) upgradable.push_back(entry.item);
  }
  // The items are captured by value, so the returned step does not depend on the request staying
  // alive.
  return [upgradable] { return upgradeItems(upgradable); };
}

concurrency::Task<void> Item::noUpgrade() { co_return; }

// LockUpgradeError is private to this file, so code elsewhere recognizes it through this function.
// The pointer must not be null.
bool Item::isLockUpgradeFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LockUpgradeError&) {
    return true;
  } catch (...) {
    return false;
  }
}

} // namespace ZVFSModule
