#pragma once

#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/TaskPriority.h"
#include "concurrency/TaskState.h"
#include "concurrency/ThreadPool.h"

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace concurrency {

namespace detail {

// What every group keeps: its cancellation (a child of the owning task's),
// the count of running children and the owner waiting for them.
class GroupCore {
public:
  GroupCore() {
    TaskState* owner = currentTask();
    if (owner) {
      parentLink_.emplace(owner->stop.get_token(), StopForwarder{stop_});
      locals_ = owner->locals;
      priority_ = owner->priority;
      executor_ = owner->preferredExecutor;
    }
  }

  void cancelAll() noexcept { stop_.request_stop(); }
  bool isCancelled() const noexcept { return stop_.stop_requested(); }

  // A child task: linked to the group's cancellation, with the owner's
  // task-local values as they are now and its priority unless one is given.
  std::shared_ptr<TaskState> makeChild(std::optional<TaskPriority> priority) {
    auto current = currentTask();
    auto child = makeTaskState(priority.value_or(current ? current->priority : priority_),
                               current ? current->locals : locals_, executor_);
    child->linkTo(stop_.get_token());
    return child;
  }
  Executor& executor() const noexcept { return executor_ ? *executor_ : ThreadPool::global(); }

  std::mutex mutex;
  std::size_t running = 0;
  std::optional<Resumer> waiter;

  // Under `mutex`: wakes the owner if it waits. Returns who to post.
  std::optional<Resumer> takeWaiter() {
    std::optional<Resumer> out;
    out.swap(waiter);
    return out;
  }

private:
  std::stop_source stop_;
  std::optional<std::stop_callback<StopForwarder>> parentLink_;
  std::shared_ptr<const LocalBinding> locals_;
  TaskPriority priority_ = TaskPriority::medium;
  Executor* executor_ = nullptr;
};

// Suspends the owner until `ready()` holds under the core's lock.
template <class Ready> struct GroupWait {
  GroupWait(GroupCore& core, Ready ready) : core(core), ready(std::move(ready)) {}
  GroupCore& core;
  Ready ready;
  bool await_ready() {
    std::lock_guard lock(core.mutex);
    return ready();
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    auto resumer = Resumer::current(handle);
    std::lock_guard lock(core.mutex);
    if (ready()) return false;
    core.waiter.emplace(std::move(resumer));
    return true;
  }
  void await_resume() noexcept {}
};

} // namespace detail

// A group whose children each produce a T, collected one by one with next().
// Children run concurrently on the pool; cancelling the owning task (or
// cancelAll()) cancels every child. Only the owning task adds children and
// awaits the group; it may add children at any time while the group is open.
template <class T> class TaskGroup {
  struct State : detail::GroupCore {
    std::deque<std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>> done;
  };

  struct Sink {
    std::shared_ptr<State> state;
    template <class... U> void succeed(U&&... value) {
      push(std::in_place_index<0>, std::forward<U>(value)...);
    }
    void fail(std::exception_ptr error) { push(std::in_place_index<1>, std::move(error)); }
    template <std::size_t I, class... U> void push(std::in_place_index_t<I> index, U&&... value) {
      std::optional<detail::Resumer> wake;
      {
        std::lock_guard lock(state->mutex);
        state->done.emplace_back(index, std::forward<U>(value)...);
        --state->running;
        wake = state->takeWaiter();
      }
      if (wake) wake->post();
    }
  };

public:
  using NextResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  TaskGroup() : state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a child now. `operation` is a Task<T> or a callable returning one.
  template <class Operation> void addTask(Operation&& operation, std::optional<TaskPriority> priority = {}) {
    auto child = state_->makeChild(priority);
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    auto coroutine = detail::runDetached(detail::asOperation(std::forward<Operation>(operation)), Sink{state_});
    state_->executor().enqueue(Job{coroutine.handle, std::move(child), {}});
  }
  // Adds the child unless the group is cancelled; says whether it did.
  template <class Operation>
  bool addTaskUnlessCancelled(Operation&& operation, std::optional<TaskPriority> priority = {}) {
    if (isCancelled()) return false;
    addTask(std::forward<Operation>(operation), priority);
    return true;
  }

  // The next child to end, in the order they end: its value (true for
  // Task<void>), or its exception rethrown. Empty (false) once no child is
  // left. Ignores the owner's cancellation (that reaches the children).
  Task<NextResult> next() {
    // Named: a temporary awaiter of a co_await is what g++ 12 mishandles.
    auto ready = [s = state_.get()] { return !s->done.empty() || s->running == 0; };
    detail::GroupWait<decltype(ready)> waiting(*state_, ready);
    co_await waiting;
    std::unique_lock lock(state_->mutex);
    if (state_->done.empty()) co_return NextResult{};
    auto item = std::move(state_->done.front());
    state_->done.pop_front();
    lock.unlock();
    if (item.index() == 1) std::rethrow_exception(std::get<1>(item));
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      co_return std::move(std::get<0>(item));
    }
  }

  // Awaits every child, dropping their values; rethrows the first child
  // failure met (after all have ended).
  Task<void> waitForAll() {
    std::exception_ptr first;
    // g++ 12 miscompiles a co_await inside a condition within a try block:
    // keep the awaited value in a variable.
    for (bool more = true; more;) {
      try {
        more = static_cast<bool>(co_await next());
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

  void cancelAll() noexcept { state_->cancelAll(); }
  bool isCancelled() const noexcept { return state_->isCancelled(); }
  // No child running and none waiting to be collected.
  bool isEmpty() const {
    std::lock_guard lock(state_->mutex);
    return state_->running == 0 && state_->done.empty();
  }

private:
  std::shared_ptr<State> state_;
};

namespace detail {
template <class T> Task<void> drainGroup(TaskGroup<T>& group) {
  for (bool more = true; more;) {
    try {
      more = static_cast<bool>(co_await group.next());
    } catch (...) {
    }
  }
}
} // namespace detail

// Opens a group, awaits `body(group)` (a callable returning Task<R>) and,
// before returning, awaits every child still running, dropping their outcomes.
// If the body throws, the children are cancelled first and its exception is
// rethrown once they have ended.
template <class T, class Body> auto withTaskGroup(Body body) -> std::invoke_result_t<Body&, TaskGroup<T>&> {
  using R = typename std::invoke_result_t<Body&, TaskGroup<T>&>::value_type;
  TaskGroup<T> group;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(group);
    } else {
      result.emplace(co_await body(group));
    }
  } catch (...) {
    error = std::current_exception();
    group.cancelAll();
  }
  co_await detail::drainGroup<T>(group);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The same; the name marks a group whose children or body may fail.
template <class T, class Body> auto withThrowingTaskGroup(Body body) {
  return withTaskGroup<T>(std::move(body));
}

} // namespace concurrency
