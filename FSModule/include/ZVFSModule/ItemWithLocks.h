/*
 * Runs an operation while a set of items is locked, either waiting for the locks or giving up at
 * once. The waiting path goes from withLocks through run to attempt, which locks, binds the holds
 * as the task's lock state, awaits the operation and unlocks. run adds a second attempt, with
 * writing locks, when an upgrade fails. tryWithLocks does the same steps synchronously and backs
 * out if a lock is busy. All paths work on one Request, whose entry order decides the order of
 * locking.
 */
#pragma once

// The templates of Item::withLocks and Item::tryWithLocks; included by Item.h.

#include "ZVFSModule/Item.h"

#include "concurrency/TaskLocal.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace ZVFSModule {

namespace detail {

// The task-local binding behind Item::lockState().
concurrency::TaskLocal<Item::LockState>& itemLockState();

std::vector<Item::HeldItem> listedItems(const std::vector<Item::LockStateConstraint>& constraints);
std::vector<Item::HeldItem> listedItems(const std::vector<Item::UpgradableLockStateConstraint>& constraints);

// Calls an operation with the upgrade step if it takes one.
template <class Operation> auto invokeOperation(Operation& operation, const Item::Upgrade& upgrade) {
  if constexpr (std::is_invocable_v<Operation&, Item::Upgrade>) return operation(upgrade);
  else return operation();
}

} // namespace detail

template <class R, class Operation>
concurrency::Task<R> Item::attempt(const Request& request, bool upgrade, Upgrade handler, Operation& operation) {
  auto locking = lockAll(request, upgrade);
  // Awaited outside the try: if lockAll throws, unlockAll below is skipped, since this attempt
  // does not hold the full set.
  co_await std::move(locking);
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    auto body = detail::itemLockState().withValue(merged(request), [&operation, &handler] {
      return detail::invokeOperation(operation, handler);
    });
    if constexpr (std::is_void_v<R>) {
      co_await std::move(body);
    } else {
      result.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Reached on success and on failure alike, and before the error leaves, so a retry in run starts
  // without this attempt's holds.
  unlockAll(request);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Takes request and operation by value: attempt only refers to them, and they must outlive both
// attempts.
template <class R, class Operation> concurrency::Task<R> Item::run(Request request, Operation operation) {
  Upgrade nothing = [] { return noUpgrade(); };
  if (request.entries.empty()) {
    // Nothing to lock: the operation runs as it is, lockState() unchanged.
    auto body = detail::invokeOperation(operation, nothing);
    co_return co_await std::move(body);
  }
  Upgrade first = request.upgradeOffered ? upgradeStep(request) : nothing;
  std::exception_ptr error;
  // std::optional cannot hold void, so a bool stands in for the result of a void operation.
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    auto firstAttempt = attempt<R>(request, false, first, operation);
    if constexpr (std::is_void_v<R>) {
      co_await std::move(firstAttempt);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(firstAttempt));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    if constexpr (std::is_void_v<R>) co_return;
    else co_return std::move(*result);
  }
  // The retry depends on the failure leaving the operation; one that catches it itself ends
  // normally and is not run again. The same operation object runs twice, so it must not move from
  // its captures or leave half-done work before the upgrade step. An error of the second attempt
  // goes to the caller.
  if (!request.upgradeOffered || !isLockUpgradeFailure(error)) std::rethrow_exception(error);
  // Another task's upgrade came first: run again holding the items for writing.
  auto retry = attempt<R>(request, true, nothing, operation);
  co_return co_await std::move(retry);
}

template <class Operation>
auto Item::withLocks(std::vector<LockStateConstraint> constraints, Operation operation)
    -> concurrency::Task<typename std::invoke_result_t<Operation&>::value_type> {
  using R = typename std::invoke_result_t<Operation&>::value_type;
  return run<R>(makeRequest(detail::listedItems(constraints)), std::move(operation));
}

template <class Operation>
auto Item::withLocks(std::vector<UpgradableLockStateConstraint> constraints, Operation operation)
    -> concurrency::Task<typename std::invoke_result_t<Operation&, Upgrade>::value_type> {
  using R = typename std::invoke_result_t<Operation&, Upgrade>::value_type;
  return run<R>(makeRequest(detail::listedItems(constraints)), std::move(operation));
}

template <class Operation> auto Item::tryWithLocks(std::vector<LockStateConstraint> constraints, Operation operation) {
  using R = std::invoke_result_t<Operation&>;
  using Outcome = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Request request = makeRequest(detail::listedItems(constraints));
  auto runOperation = [&]() -> Outcome {
    if constexpr (std::is_void_v<R>) {
      operation();
      return true;
    } else {
      return Outcome(operation());
    }
  };
  if (request.entries.empty()) return runOperation();
  std::size_t taken = 0;
  for (const auto& entry : request.entries) {
    if (!entry.item->lock_.tryLock(entry.mode.writing ? ZVFoundation::AsyncReadWriteLock::Mode::writing
                                                      : ZVFoundation::AsyncReadWriteLock::Mode::reading))
      break;
    ++taken;
  }
  // With three entries and the third busy, taken is 2: entries 1 and 0 are unlocked, in that
  // order, and the caller gets false or an empty optional.
  if (taken < request.entries.size()) {
    while (taken > 0) request.entries[--taken].item->lock_.unlock();
    return Outcome{};
  }
  // A destructor does the unlocking, so the locks are released after the result is made and also
  // when the operation throws.
  struct Release {
    const Request& request;
    ~Release() { unlockAll(request); }
  } release{request};
  return detail::itemLockState().withValue(merged(request), runOperation);
}

} // namespace ZVFSModule
