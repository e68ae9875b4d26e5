#pragma once

#include "ZVFoundation/DispatchTime.h"

#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"
#include "concurrency/Executor.h"
#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/TaskGroup.h"
#include "concurrency/TaskHandle.h"
#include "concurrency/TaskPriority.h"

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace ZVFoundation {

namespace detail {

template <class Operation>
using OperationValue = typename std::invoke_result_t<Operation&>::value_type;

inline concurrency::TaskOptions taskOptions(std::optional<concurrency::TaskPriority> priority,
                                            concurrency::Executor* executor = nullptr) {
  concurrency::TaskOptions options;
  options.priority = priority;
  options.executor = executor;
  return options;
}

template <class Clock, class Operation>
auto deferredOn(typename Clock::time_point deadline, std::optional<typename Clock::duration> tolerance,
                concurrency::TaskOptions options, Operation operation) {
  using R = OperationValue<Operation>;
  return concurrency::spawn(
      [deadline, tolerance, operation = std::move(operation)]() mutable -> concurrency::Task<R> {
        co_await Clock::sleep(deadline, tolerance); // a cancelled sleep throws; the operation never runs
        co_return co_await operation();
      },
      options);
}

} // namespace detail

// Starts an unstructured task now that sleeps until `deadline` (no sleep when it
// has passed) and then awaits operation() (a callable returning a Task). Cancelled
// before the deadline, the task ends with CancellationError and the operation
// never runs. No priority: the creator's.
template <class Operation>
auto deferred(DispatchTime deadline, std::optional<concurrency::TaskPriority> priority, Operation operation) {
  using R = detail::OperationValue<Operation>;
  return concurrency::spawn(
      [deadline, operation = std::move(operation)]() mutable -> concurrency::Task<R> {
        // The remaining time is taken once, when the task starts.
        auto now = concurrency::UptimeClock::now();
        auto remaining = deadline > now ? deadline - now : std::chrono::nanoseconds(0);
        co_await concurrency::sleepFor(remaining);
        co_return co_await operation();
      },
      detail::taskOptions(priority));
}

// The same on a clock: sleeps on `clock` until the instant with the tolerance.
template <class Clock, class Operation>
auto deferred(typename Clock::time_point deadline, std::optional<typename Clock::duration> tolerance, Clock,
              std::optional<concurrency::TaskPriority> priority, Operation operation) {
  return detail::deferredOn<Clock>(deadline, tolerance, detail::taskOptions(priority), std::move(operation));
}

// The same, started with a preference for `executor`.
template <class Clock, class Operation>
auto deferred(typename Clock::time_point deadline, std::optional<typename Clock::duration> tolerance, Clock,
              concurrency::Executor& executor, std::optional<concurrency::TaskPriority> priority,
              Operation operation) {
  return detail::deferredOn<Clock>(deadline, tolerance, detail::taskOptions(priority, &executor),
                                   std::move(operation));
}

// Cancels `target` if it has not ended by the instant on `clock`. Starts a
// detached watchdog and returns at once; the watchdog ends once the target has
// ended (or, if the target ended first, at once). It reports nothing.
template <class T, class Clock>
void cancel(concurrency::TaskHandle<T> target, typename Clock::time_point deadline,
            std::optional<typename Clock::duration> tolerance, Clock) {
  concurrency::spawnDetached([target, deadline, tolerance]() -> concurrency::Task<void> {
    // The body and the group are named: g++ 12 mishandles temporaries of a co_await.
    auto race = [&](concurrency::TaskGroup<void>& group) -> concurrency::Task<void> {
      group.addTask([target]() -> concurrency::Task<void> {
        auto ended = target.value();
        try {
          co_await ended;
        } catch (...) {
          // The target's outcome is its owner's business.
        }
      });
      group.addTask([target, deadline, tolerance]() -> concurrency::Task<void> {
        bool reached = true;
        auto sleeping = Clock::sleep(deadline, tolerance);
        try {
          co_await std::move(sleeping);
        } catch (const concurrency::CancellationError&) {
          reached = false;
        }
        if (reached) target.cancel();
      });
      auto first = group.next();
      try {
        (void)co_await std::move(first);
      } catch (...) {
      }
      group.cancelAll();
    };
    auto grouped = concurrency::withTaskGroup<void>(std::move(race));
    co_await std::move(grouped);
  });
}

} // namespace ZVFoundation
