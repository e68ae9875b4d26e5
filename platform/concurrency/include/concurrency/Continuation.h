#pragma once

#include "concurrency/TaskState.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace concurrency {

namespace detail {
[[noreturn]] void continuationMisuse(const char* what);

template <class T> struct ContinuationValue {
  std::optional<T> value;
};
template <> struct ContinuationValue<void> {};
} // namespace detail

// A resume handle for one suspension of one task. Copies share one state.
//
// - resume()/resumeThrowing() may be called from any thread, exactly once
//   (a second call is a fatal error), before or after the task suspends.
// - Resuming never runs the task inline: it posts the task to the executor it
//   was running on when it suspended. Resumed before the suspension, the await
//   does not suspend at all.
// - Awaiting it ignores cancellation. Await it at most once.
template <class T = void> class Continuation {
  struct State {
    std::mutex mutex;
    bool resumed = false;
    bool awaited = false;
    detail::ContinuationValue<T> result;
    std::exception_ptr error;
    std::optional<detail::Resumer> waiter;
  };

public:
  Continuation() : state_(std::make_shared<State>()) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  void resume(U value) const {
    finish([&](State& s) { s.result.value.emplace(std::move(value)); });
  }
  template <class U = T>
    requires std::is_void_v<U>
  void resume() const {
    finish([](State&) {});
  }
  void resumeThrowing(std::exception_ptr error) const {
    finish([&](State& s) { s.error = std::move(error); });
  }
  template <class E> void resumeThrowing(E error) const { resumeThrowing(std::make_exception_ptr(std::move(error))); }

  // Constructors are user-declared: g++ 12 mishandles aggregate awaiters that
  // own a shared_ptr when they are temporaries of a co_await.
  struct Awaiter {
    Awaiter() noexcept = default;
    explicit Awaiter(std::shared_ptr<State> state) noexcept : state(std::move(state)) {}
    std::shared_ptr<State> state;

    bool await_ready() {
      std::lock_guard lock(state->mutex);
      if (state->awaited) detail::continuationMisuse("Continuation awaited more than once");
      state->awaited = true;
      return state->resumed;
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      auto resumer = detail::Resumer::current(handle);
      std::lock_guard lock(state->mutex);
      if (state->resumed) return false;
      state->waiter.emplace(std::move(resumer));
      return true;
    }
    T await_resume() {
      // The resumer has released the lock before posting us, so no lock needed:
      // the post itself orders its writes before this read.
      if (state->error) std::rethrow_exception(state->error);
      if constexpr (!std::is_void_v<T>) return std::move(*state->result.value);
    }
  };
  Awaiter operator co_await() const noexcept { return Awaiter(state_); }

private:
  template <class Store> void finish(Store&& store) const {
    std::optional<detail::Resumer> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->resumed) detail::continuationMisuse("Continuation resumed more than once");
      store(*state_);
      state_->resumed = true;
      waiter.swap(state_->waiter);
    }
    if (waiter) waiter->post();
  }

  std::shared_ptr<State> state_;
};

namespace detail {
template <class T, class Body> struct ContinuationAwaiter {
  explicit ContinuationAwaiter(Body body) : body(std::move(body)) {}
  Body body;
  Continuation<T> continuation;
  typename Continuation<T>::Awaiter inner{};

  bool await_ready() noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    inner = continuation.operator co_await();
    if (inner.await_ready()) return false;
    bool suspended = inner.await_suspend(handle);
    // Once the body has the continuation this frame may resume elsewhere at
    // any moment: touch no member after the call.
    Body local = std::move(body);
    Continuation<T> handed = continuation;
    local(std::move(handed));
    return suspended;
  }
  T await_resume() { return inner.await_resume(); }
};
} // namespace detail

// Suspends the current task and calls `body` with a Continuation<T> on the
// same thread, after the task has been registered as its waiter. The task
// continues (on its executor) once the continuation is resumed; the awaited
// value is what was resumed with, or the exception is rethrown. The body must
// not throw.
template <class T = void, class Body> auto withCheckedContinuation(Body body) {
  return detail::ContinuationAwaiter<T, Body>(std::move(body));
}
// The same; the name marks a continuation that may be resumed with an error.
template <class T = void, class Body> auto withCheckedThrowingContinuation(Body body) {
  return detail::ContinuationAwaiter<T, Body>(std::move(body));
}

} // namespace concurrency
