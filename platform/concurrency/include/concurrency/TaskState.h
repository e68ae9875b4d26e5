#pragma once

#include "concurrency/Executor.h"
#include "concurrency/TaskPriority.h"

#include <coroutine>
#include <memory>
#include <optional>
#include <stop_token>

namespace concurrency {
namespace detail {

// One node of a task's immutable chain of task-local bindings. Child tasks
// share the chain; a new binding makes a new head.
struct LocalBinding {
  explicit LocalBinding(const void* key, std::shared_ptr<const LocalBinding> next)
      : key(key), next(std::move(next)) {}
  virtual ~LocalBinding() = default;
  const void* key;
  std::shared_ptr<const LocalBinding> next;
};

template <class T> struct TypedLocalBinding final : LocalBinding {
  TypedLocalBinding(const void* key, T value, std::shared_ptr<const LocalBinding> next)
      : LocalBinding(key, std::move(next)), value(std::move(value)) {}
  T value;
};

// Forwards a stop request from a parent (task or group) to a child.
struct StopForwarder {
  std::stop_source target;
  void operator()() noexcept { target.request_stop(); }
};

// What the runtime keeps per task: cancellation, task-local values, priority
// and the executor its children prefer. Only the task itself changes `locals`.
struct TaskState : std::enable_shared_from_this<TaskState> {
  std::stop_source stop;
  std::optional<std::stop_callback<StopForwarder>> parentLink;
  std::shared_ptr<const LocalBinding> locals;
  TaskPriority priority = TaskPriority::medium;
  Executor* preferredExecutor = nullptr;

  // A child whose cancellation follows `parent` (a task's or a group's source).
  void linkTo(const std::stop_token& parent) { parentLink.emplace(parent, StopForwarder{stop}); }
};

// The task whose job the calling thread runs, or nullptr. Out of line on
// purpose: a coroutine must not cache a thread-local address across a
// suspension, since it may resume on another thread.
TaskState* currentTask() noexcept;
std::shared_ptr<TaskState> currentTaskShared() noexcept;
// Bindings visible to code that runs outside any task (set by withValue there).
std::shared_ptr<const LocalBinding>& threadLocals() noexcept;
// The bindings of the current task, or of the thread outside a task.
std::shared_ptr<const LocalBinding> currentLocals() noexcept;

// Where a suspended coroutine is resumed: its task and the executor it ran on.
// post() enqueues the resumption; it never runs it inline.
struct Resumer {
  std::coroutine_handle<> handle;
  Executor* executor = nullptr;
  std::shared_ptr<TaskState> task;

  // Captures the current task and executor for `handle`.
  static Resumer current(std::coroutine_handle<> handle) noexcept;
  void post();
};

// Makes a task with a fresh cancellation source.
std::shared_ptr<TaskState> makeTaskState(TaskPriority priority, std::shared_ptr<const LocalBinding> locals,
                                         Executor* preferredExecutor);

} // namespace detail
} // namespace concurrency
