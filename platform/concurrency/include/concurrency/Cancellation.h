#pragma once

#include "concurrency/CancellationError.h"
#include "concurrency/Task.h"
#include "concurrency/TaskPriority.h"
#include "concurrency/TaskState.h"

#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace concurrency {

// Whether the current task has been cancelled. Cancellation is sticky: once
// true it stays true. False outside any task.
bool isCancelled() noexcept;

// Throws CancellationError when the current task has been cancelled.
void checkCancellation();

// Runs `operation` (a callable returning Task<R>) in the current task. If the
// task is cancelled while the operation runs, `onCancel` runs synchronously on
// the thread that cancels; if the task is already cancelled, it runs at once
// on the calling thread, before the operation starts. It runs at most once and
// never after this call has returned. The operation is not stopped by it.
template <class Operation, class OnCancel>
auto withCancellationHandler(Operation operation, OnCancel onCancel)
    -> std::invoke_result_t<Operation&> {
  using R = typename std::invoke_result_t<Operation&>::value_type;
  std::optional<std::stop_callback<OnCancel>> handler;
  if (detail::TaskState* task = detail::currentTask()) {
    handler.emplace(task->stop.get_token(), std::move(onCancel));
  }
  if constexpr (std::is_void_v<R>) {
    co_await operation();
  } else {
    co_return co_await operation();
  }
}

} // namespace concurrency
