#pragma once

#include "fskit/Error.h"
#include "fskit/Reply.h"

#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/ThreadPool.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ZVFSModule {

// The error object FSKit receives for a failure of the module: an fskit::Error
// as it is, a POSIX error (std::system_error of the generic category) in the
// POSIX domain with its number, and every other error of the system in the
// domain of its type's qualified name with its case number as code.
fskit::Error toFSKitError(std::exception_ptr error);

namespace detail {
template <class Tuple, class Indices> struct Front;
template <class... T, std::size_t... I> struct Front<std::tuple<T...>, std::index_sequence<I...>> {
  using type = std::tuple<std::tuple_element_t<I, std::tuple<T...>>...>;
};
// The results of a reply handler taking (Results..., std::optional<fskit::Error>).
template <class... Args>
using ReplyResults = typename Front<std::tuple<Args...>, std::make_index_sequence<sizeof...(Args) - 1>>::type;

template <class Results> struct BridgeValue { using type = Results; };
template <> struct BridgeValue<std::tuple<>> { using type = void; };
template <class Result> struct BridgeValue<std::tuple<Result>> { using type = Result; };
} // namespace detail

// What the operation of a reply with these results yields: nothing, the one
// result, or a tuple of them.
template <class... Results> using BridgeValue = typename detail::BridgeValue<std::tuple<Results...>>::type;

// Enters an FSKit callback: starts one unstructured task that awaits
// operation() (a callable returning Task<BridgeValue<Results...>>, kept alive
// with everything it captured until the reply) and calls `reply` exactly once
// with the results, or with empty results and the error. Called outside any
// task, the task starts on the calling thread and runs there until it first
// waits (for an item lock or a reply), then continues on the pool; the caller
// never waits for it. Called from a task (a reply handler that starts the
// next operation, possibly while the store delivers under its lock), it
// starts once the caller's current step is over.
template <class... Args, class Operation> void bridge(std::function<void(Args...)> reply, Operation operation) {
  // Waking a pool thread only to send a request would cost more than sending it.
  std::optional<concurrency::ThreadPool::CarryOver> here;
  if (!concurrency::currentExecutor()) here.emplace();
  concurrency::spawnDetached(
      [reply = std::move(reply), operation = std::move(operation)]() mutable -> concurrency::Task<void> {
        using Results = detail::ReplyResults<Args...>;
        using Value = typename detail::BridgeValue<Results>::type;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>> value;
        try {
          auto running = operation();
          if constexpr (std::is_void_v<Value>) {
            co_await std::move(running);
            value.emplace(true);
          } else {
            value.emplace(co_await std::move(running));
          }
        } catch (...) {
          error = std::current_exception();
        }
        if (error) {
          std::apply([&](auto&&... empty) { reply(std::move(empty)..., toFSKitError(error)); }, Results{});
        } else if constexpr (std::tuple_size_v<Results> == 0) {
          reply(std::nullopt);
        } else if constexpr (std::tuple_size_v<Results> == 1) {
          reply(std::move(*value), std::nullopt);
        } else {
          std::apply([&](auto&&... results) { reply(std::move(results)..., std::nullopt); }, std::move(*value));
        }
      });
  if (here) here->run();
}

} // namespace ZVFSModule
