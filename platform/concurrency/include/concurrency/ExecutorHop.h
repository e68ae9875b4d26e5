#pragma once

#include "concurrency/Executor.h"
#include "concurrency/Task.h"
#include "concurrency/TaskState.h"
#include "concurrency/ThreadPool.h"

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>

namespace concurrency {

// co_await switchTo(executor): the current task continues on `executor` (it
// is enqueued there; never continues inline).
struct switchTo {
  explicit switchTo(Executor& executor) noexcept : executor(executor) {}
  Executor& executor;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    executor.enqueue(Job{handle, detail::currentTaskShared(), {}});
  }
  void await_resume() const noexcept {}
};

// Runs `operation` (a callable returning Task<R>) in the current task on
// `executor`, then continues on the executor the caller was on (the global
// pool when it was on none), also when the operation throws.
template <class Operation>
auto runOn(Executor& executor, Operation operation) -> std::invoke_result_t<Operation&> {
  using R = typename std::invoke_result_t<Operation&>::value_type;
  Executor* home = currentExecutor();
  Executor& back = home ? *home : ThreadPool::global();
  co_await switchTo{executor};
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await operation();
    } else {
      result.emplace(co_await operation());
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await switchTo{back};
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

} // namespace concurrency
