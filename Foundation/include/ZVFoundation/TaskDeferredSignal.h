#pragma once

#include "ZVFoundation/AsyncFuture.h"
#include "ZVFoundation/Never.h"
#include "ZVFoundation/TaskDeferred.h"

#include "concurrency/Executor.h"
#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/TaskPriority.h"

#include <functional>
#include <optional>
#include <utility>

namespace ZVFoundation {

namespace detail {

template <class Operation>
auto deferredUntilSignal(concurrency::TaskOptions options, Operation operation) {
  using R = OperationValue<Operation>;
  auto made = AsyncFuture<void, Never>::make();
  auto handle = concurrency::spawn(
      [future = made.first, operation = std::move(operation)]() mutable -> concurrency::Task<R> {
        // Not cancellable: a task cancelled before its signal still runs after it.
        auto signalled = future->value();
        co_await signalled;
        co_return co_await operation();
      },
      options);
  std::function<void()> signal = [promise = made.second] { promise.resolve(); };
  return std::make_pair(std::move(handle), std::move(signal));
}

} // namespace detail

// Starts a task now that waits for its start signal and then awaits operation().
// Returns the task and the signal, which must be called exactly once (from any
// thread; a second call is fatal). A signal given before the task waits lets it
// run at once.
template <class Operation>
auto deferredUntilSignal(std::optional<concurrency::TaskPriority> priority, Operation operation) {
  return detail::deferredUntilSignal(detail::taskOptions(priority), std::move(operation));
}

// The same, started with a preference for `executor`.
template <class Operation>
auto deferredUntilSignal(concurrency::Executor& executor, std::optional<concurrency::TaskPriority> priority,
                         Operation operation) {
  return detail::deferredUntilSignal(detail::taskOptions(priority, &executor), std::move(operation));
}

} // namespace ZVFoundation
