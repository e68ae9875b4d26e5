#pragma once

#include "concurrency/Task.h"
#include "concurrency/TaskState.h"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace concurrency {

namespace detail {
// Makes `task` the calling thread's current one (nullptr: none).
void setCurrentTask(TaskState* task) noexcept;
} // namespace detail

// Runs `operation` (a callable returning Task<R>) on the caller's thread, with
// no hop, but as the task `state`: it sees that task's cancellation,
// task-local values and priority, never the caller's, and its suspensions
// resume as that task. The caller's task is current again once it returns or
// throws; its value or exception goes to the caller.
template <class Operation>
auto runAs(std::shared_ptr<detail::TaskState> state, Operation operation) -> std::invoke_result_t<Operation&> {
  using R = typename std::invoke_result_t<Operation&>::value_type;
  std::shared_ptr<detail::TaskState> caller = detail::currentTaskShared();
  detail::setCurrentTask(state.get());
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    // Named before awaiting: g++ 12 mishandles temporaries of a co_await.
    auto running = operation();
    if constexpr (std::is_void_v<R>) {
      co_await std::move(running);
    } else {
      result.emplace(co_await std::move(running));
    }
  } catch (...) {
    error = std::current_exception();
  }
  detail::setCurrentTask(caller.get());
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

} // namespace concurrency
