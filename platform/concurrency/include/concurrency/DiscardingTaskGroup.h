#pragma once

#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/TaskGroup.h"
#include "concurrency/TaskPriority.h"
#include "concurrency/TaskState.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace concurrency {

// A group whose children return nothing and whose results are dropped as
// they end, so a long-lived group does not grow. In a throwing group the
// first child failure cancels the group (every other child) and is rethrown
// by the group once all children have ended; later failures are dropped.
// Only the owning task adds children; it may do so while the group runs.
class DiscardingTaskGroup {
  struct State : detail::GroupCore {
    bool throwing = false;
    std::exception_ptr firstError;
  };

  struct Sink {
    std::shared_ptr<State> state;
    void succeed() { end({}); }
    void fail(std::exception_ptr error) { end(std::move(error)); }
    void end(std::exception_ptr error) {
      bool cancel = false;
      std::optional<detail::Resumer> wake;
      {
        std::lock_guard lock(state->mutex);
        if (error && state->throwing && !state->firstError) {
          state->firstError = std::move(error);
          cancel = true;
        }
        if (--state->running == 0) wake = state->takeWaiter();
      }
      // Outside the lock: cancellation handlers of the siblings run here.
      if (cancel) state->cancelAll();
      if (wake) wake->post();
    }
  };

public:
  explicit DiscardingTaskGroup(bool throwing) : state_(std::make_shared<State>()) { state_->throwing = throwing; }
  DiscardingTaskGroup(const DiscardingTaskGroup&) = delete;
  DiscardingTaskGroup& operator=(const DiscardingTaskGroup&) = delete;

  // Starts a child now. `operation` is a Task<void> or a callable returning one.
  template <class Operation> void addTask(Operation&& operation, std::optional<TaskPriority> priority = {}) {
    auto child = state_->makeChild(priority);
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    auto coroutine = detail::runDetached(detail::asOperation(std::forward<Operation>(operation)), Sink{state_});
    state_->executor().enqueue(Job{coroutine.handle, std::move(child), {}});
  }
  template <class Operation>
  bool addTaskUnlessCancelled(Operation&& operation, std::optional<TaskPriority> priority = {}) {
    if (isCancelled()) return false;
    addTask(std::forward<Operation>(operation), priority);
    return true;
  }

  void cancelAll() noexcept { state_->cancelAll(); }
  bool isCancelled() const noexcept { return state_->isCancelled(); }
  bool isEmpty() const {
    std::lock_guard lock(state_->mutex);
    return state_->running == 0;
  }

  // Awaits the end of every child (also those added meanwhile); ignores the
  // owner's cancellation. Returns the first child failure of a throwing group.
  Task<std::exception_ptr> waitForAll() {
    // Named: a temporary awaiter of a co_await is what g++ 12 mishandles.
    auto ready = [s = state_.get()] { return s->running == 0; };
    detail::GroupWait<decltype(ready)> waiting(*state_, ready);
    co_await waiting;
    std::lock_guard lock(state_->mutex);
    co_return state_->firstError;
  }

private:
  std::shared_ptr<State> state_;
};

namespace detail {
template <class Body> Task<void> runDiscardingGroup(Body body, bool throwing) {
  DiscardingTaskGroup group(throwing);
  std::exception_ptr error;
  try {
    co_await body(group);
  } catch (...) {
    error = std::current_exception();
    group.cancelAll();
  }
  std::exception_ptr childError = co_await group.waitForAll();
  if (error) std::rethrow_exception(error);
  if (childError) std::rethrow_exception(childError);
}
} // namespace detail

// Opens a discarding group, awaits `body(group)` (a callable returning
// Task<void>) and then every child. Children's failures are dropped. If the
// body throws, the children are cancelled and, once they have ended, its
// exception is rethrown.
template <class Body> Task<void> withDiscardingTaskGroup(Body body) {
  return detail::runDiscardingGroup(std::move(body), false);
}

// The same, but the first child failure cancels the rest and is rethrown once
// every child has ended (a failure of the body itself takes precedence).
template <class Body> Task<void> withThrowingDiscardingTaskGroup(Body body) {
  return detail::runDiscardingGroup(std::move(body), true);
}

} // namespace concurrency
