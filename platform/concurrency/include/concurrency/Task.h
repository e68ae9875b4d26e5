#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <utility>
#include <variant>

namespace concurrency {

template <class T = void> class Task;

namespace detail {

template <class T> struct TaskResult {
  std::variant<std::monostate, T, std::exception_ptr> value;

  template <class U> void return_value(U&& result) { value.template emplace<1>(std::forward<U>(result)); }
  T take() {
    if (value.index() == 2) std::rethrow_exception(std::get<2>(value));
    return std::move(std::get<1>(value));
  }
  void fail(std::exception_ptr error) noexcept { value.template emplace<2>(std::move(error)); }
};

template <> struct TaskResult<void> {
  std::exception_ptr error;

  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
  void fail(std::exception_ptr e) noexcept { error = std::move(e); }
};

// Awaiting starts the task with a plain call and continues inline when it ends
// before suspending; only a task that suspended hands the thread back at its
// end. Either order of "awaiter parked" and "task ended" is settled by one
// exchange on `ended`, so stacks stay flat even where the compiler does not
// turn a handle transfer into a tail call (sanitizer builds).
template <class T> struct TaskPromise : TaskResult<T> {
  std::coroutine_handle<> continuation;
  std::atomic<bool> ended{false};

  Task<T> get_return_object() noexcept;
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<TaskPromise> self) noexcept {
      // The awaiter has parked already: continue it on this thread.
      if (self.promise().ended.exchange(true, std::memory_order_acq_rel)) return self.promise().continuation;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { this->fail(std::current_exception()); }
};

} // namespace detail

// A lazy coroutine: nothing runs until it is awaited, and then it runs in the
// awaiting task, on the awaiting thread, until its first suspension. Its value
// or exception goes to the awaiter. The Task owns the coroutine frame; await it
// at most once. To run one concurrently, hand it to spawn() or a task group.
// Beware: g++ 12 miscompiles `if (co_await x)` inside a try block (the
// coroutine dies with SIGILL); await into a variable first.
template <class T> class [[nodiscard]] Task {
public:
  using value_type = T;
  using promise_type = detail::TaskPromise<T>;

  Task() noexcept = default;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      explicit Awaiter(std::coroutine_handle<promise_type> handle) noexcept : handle(handle) {}
      std::coroutine_handle<promise_type> handle;
      bool await_ready() noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().continuation = awaiting;
        handle.resume();
        // False: the task has already ended, so continue without suspending.
        return !handle.promise().ended.exchange(true, std::memory_order_acq_rel);
      }
      T await_resume() { return handle.promise().take(); }
    };
    return Awaiter(handle_);
  }
  auto operator co_await() & noexcept { return std::move(*this).operator co_await(); }

private:
  std::coroutine_handle<promise_type> handle_;
};

template <class T> Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<TaskPromise>::from_promise(*this)};
}

} // namespace concurrency
