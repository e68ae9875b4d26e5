#pragma once

#include "concurrency/Task.h"
#include "concurrency/TaskState.h"

#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace concurrency {

namespace detail {

// Outcome of a spawned task, shared by its handles and the task itself.
template <class T> class SpawnedResult {
public:
  explicit SpawnedResult(std::shared_ptr<TaskState> task) : task_(std::move(task)) {}

  const std::shared_ptr<TaskState>& task() const noexcept { return task_; }

  template <class... U> void succeed(U&&... value) {
    finish([&] {
      if constexpr (!std::is_void_v<T>) value_.emplace(std::forward<U>(value)...);
    });
  }
  void fail(std::exception_ptr error) {
    finish([&] { error_ = std::move(error); });
  }

  // Awaitable end of the task; ignores the awaiter's cancellation.
  // A user-declared constructor: g++ 12 mishandles aggregate awaiters that
  // own a shared_ptr when they are temporaries of a co_await.
  struct Awaiter {
    explicit Awaiter(std::shared_ptr<SpawnedResult> result) noexcept : result(std::move(result)) {}
    std::shared_ptr<SpawnedResult> result;
    bool await_ready() {
      std::lock_guard lock(result->mutex_);
      return result->done_;
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      auto resumer = Resumer::current(handle);
      std::lock_guard lock(result->mutex_);
      if (result->done_) return false;
      result->waiters_.push_back(std::move(resumer));
      return true;
    }
    T await_resume() { return result->get(); }
  };

  // Blocks the calling thread until the task has ended.
  T wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return done_; });
    lock.unlock();
    return get();
  }

  bool isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void whenDone(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

private:
  template <class Store> void finish(Store&& store) {
    std::vector<Resumer> waiters;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      store();
      done_ = true;
      waiters.swap(waiters_);
      callbacks.swap(callbacks_);
    }
    ended_.notify_all();
    for (auto& waiter : waiters) waiter.post();
    for (auto& callback : callbacks) callback();
  }

  // Only read after done_ was seen under the lock; written once before it.
  // A value that cannot be copied is moved out: it has one reader.
  T get() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (std::is_void_v<T>) {
      return;
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return *value_;
    } else {
      return std::move(*value_);
    }
  }

  std::shared_ptr<TaskState> task_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value_{};
  std::exception_ptr error_;
  std::vector<Resumer> waiters_;
  std::vector<std::function<void()>> callbacks_;
};

} // namespace detail

// A handle on a spawned task. Copies refer to the same task. Dropping every
// handle neither cancels the task nor stops it.
template <class T = void> class TaskHandle {
public:
  explicit TaskHandle(std::shared_ptr<detail::SpawnedResult<T>> result) : result_(std::move(result)) {}

  // Requests cancellation of the task (and, through it, of its groups'
  // children). Cancellation handlers run on the calling thread before this
  // returns. Idempotent.
  void cancel() const noexcept { result_->task()->stop.request_stop(); }
  bool isCancelled() const noexcept { return result_->task()->stop.stop_requested(); }
  bool isDone() const { return result_->isDone(); }

  // co_await handle.value(): the task's value, or its exception rethrown. The
  // awaiter is resumed on its own executor once the task has ended; its own
  // cancellation does not end the wait. Any number of awaiters, any number of
  // times, when T can be copied; a move-only T is handed out once.
  typename detail::SpawnedResult<T>::Awaiter value() const { return typename detail::SpawnedResult<T>::Awaiter(result_); }

  // Blocks the calling thread until the task has ended (blockOn uses it);
  // never call it from a job the task may need.
  T wait() const { return result_->wait(); }

  // Calls `callback` once the task has ended: on the thread that ends it, or
  // at once on the caller's if it has already.
  void whenDone(std::function<void()> callback) const { result_->whenDone(std::move(callback)); }

private:
  std::shared_ptr<detail::SpawnedResult<T>> result_;
};

} // namespace concurrency
