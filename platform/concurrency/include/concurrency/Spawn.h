#pragma once

#include "concurrency/Executor.h"
#include "concurrency/Task.h"
#include "concurrency/TaskHandle.h"
#include "concurrency/TaskPriority.h"
#include "concurrency/TaskState.h"
#include "concurrency/ThreadPool.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace concurrency {

// How a new task starts: its priority (none: inherited where the form
// inherits, else medium) and the executor it runs on (none: the global pool).
struct TaskOptions {
  TaskOptions() = default;
  TaskOptions(TaskPriority priority) : priority(priority) {}
  TaskOptions(Executor& executor) : executor(&executor) {}
  TaskOptions(Executor& executor, std::optional<TaskPriority> priority) : priority(priority), executor(&executor) {}

  std::optional<TaskPriority> priority;
  Executor* executor = nullptr;
};

namespace detail {

// A coroutine that owns its own frame: it starts when posted and frees itself
// when it ends.
struct DetachedCoroutine {
  struct promise_type {
    DetachedCoroutine get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

// A callable that yields Task<T>; a Task itself is wrapped into one.
template <class Operation> auto asOperation(Operation&& operation) {
  if constexpr (requires { typename std::remove_cvref_t<Operation>::promise_type; }) {
    return [task = std::move(operation)]() mutable { return std::move(task); };
  } else {
    return std::forward<Operation>(operation);
  }
}

// Runs `operation` to its end and reports its outcome to `sink`
// (sink.succeed(value...) / sink.fail(error)). The operation lives in this
// frame, so lambdas' captures outlive their coroutine.
template <class Operation, class Sink> DetachedCoroutine runDetached(Operation operation, Sink sink) {
  using T = typename std::invoke_result_t<Operation&>::value_type;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await operation();
      sink.succeed();
    } else {
      sink.succeed(co_await operation());
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) sink.fail(std::move(error));
}

template <class T> struct HandleSink {
  std::shared_ptr<SpawnedResult<T>> result;
  template <class... U> void succeed(U&&... value) { result->succeed(std::forward<U>(value)...); }
  void fail(std::exception_ptr error) { result->fail(std::move(error)); }
};

template <class Operation>
auto start(Operation&& operation, std::shared_ptr<TaskState> task, Executor& executor) {
  auto op = asOperation(std::forward<Operation>(operation));
  using T = typename std::invoke_result_t<decltype(op)&>::value_type;
  auto result = std::make_shared<SpawnedResult<T>>(task);
  auto coroutine = runDetached(std::move(op), HandleSink<T>{result});
  executor.enqueue(Job{coroutine.handle, std::move(task), {}});
  return TaskHandle<T>{std::move(result)};
}

} // namespace detail

// Starts an unstructured task now. `operation` is a Task<T> or a callable
// returning one (kept alive until the task ends). The task copies the
// caller's task-local values and priority (unless one is given), not its
// cancellation: cancelling the caller does not reach it.
template <class Operation> auto spawn(Operation&& operation, TaskOptions options = {}) {
  auto task = detail::makeTaskState(options.priority.value_or(currentPriority()), detail::currentLocals(),
                                    options.executor);
  Executor& executor = options.executor ? *options.executor : ThreadPool::global();
  return detail::start(std::forward<Operation>(operation), std::move(task), executor);
}

// Starts a task that inherits nothing: no task-local values, priority medium
// unless given, no cancellation.
template <class Operation> auto spawnDetached(Operation&& operation, TaskOptions options = {}) {
  auto task = detail::makeTaskState(options.priority.value_or(TaskPriority::medium), nullptr, options.executor);
  Executor& executor = options.executor ? *options.executor : ThreadPool::global();
  return detail::start(std::forward<Operation>(operation), std::move(task), executor);
}

} // namespace concurrency
