#pragma once

#include "concurrency/Task.h"
#include "concurrency/TaskState.h"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace concurrency {

// A value bound per task for the length of a scope. Group children see the
// bindings of their parent at the moment they were added, spawned tasks a
// copy of the spawner's, detached tasks none. Outside any task, bindings are
// per thread. A TaskLocal must outlive every binding of it (make it static).
template <class T> class TaskLocal {
public:
  explicit TaskLocal(T defaultValue = T{}) : default_(std::move(defaultValue)) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The innermost binding visible to the caller, or the default.
  T get() const {
    for (auto node = detail::currentLocals().get(); node; node = node->next.get()) {
      if (node->key == this) return static_cast<const detail::TypedLocalBinding<T>*>(node)->value;
    }
    return default_;
  }

  // Binds `value` while `operation` runs and restores the previous binding
  // after it, also when it throws. An operation returning Task<R> makes this a
  // Task<R> to await (it binds when awaited); any other callable runs at once.
  template <class Operation> auto withValue(T value, Operation operation) {
    using Result = std::invoke_result_t<Operation&>;
    if constexpr (requires { typename Result::promise_type; }) {
      return bindAsync(std::move(value), std::move(operation));
    } else {
      auto& head = slot();
      auto previous = head;
      head = std::make_shared<detail::TypedLocalBinding<T>>(this, std::move(value), previous);
      struct Restore {
        std::shared_ptr<const detail::LocalBinding>& head;
        std::shared_ptr<const detail::LocalBinding> previous;
        ~Restore() { head = std::move(previous); }
      } restore{head, std::move(previous)};
      return operation();
    }
  }

private:
  // The chain the caller binds into: its task's, or its thread's outside a task.
  static std::shared_ptr<const detail::LocalBinding>& slot() {
    if (detail::TaskState* task = detail::currentTask()) return task->locals;
    return detail::threadLocals();
  }

  template <class Operation>
  auto bindAsync(T value, Operation operation) -> std::invoke_result_t<Operation&> {
    using R = typename std::invoke_result_t<Operation&>::value_type;
    // The task (and so its chain) stays the same across suspensions; the
    // thread may not, so the slot is looked up once, here.
    auto& head = slot();
    auto previous = head;
    head = std::make_shared<detail::TypedLocalBinding<T>>(this, std::move(value), previous);
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      try {
        co_await operation();
      } catch (...) {
        error = std::current_exception();
      }
      head = std::move(previous);
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> result;
      try {
        result.emplace(co_await operation());
      } catch (...) {
        error = std::current_exception();
      }
      head = std::move(previous);
      if (error) std::rethrow_exception(error);
      co_return std::move(*result);
    }
  }

  T default_;
};

} // namespace concurrency
