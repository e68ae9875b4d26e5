#pragma once

#include "ZVFoundation/AsyncSemaphore.h"

#include "concurrency/Executor.h"
#include "concurrency/ExecutorHop.h"
#include "concurrency/ThreadPool.h"
#include "concurrency/Task.h"
#include "log/FatalError.h"

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace ZVFoundation {

// One value whose critical sections are asynchronous: a section may suspend and
// keeps the value to itself meanwhile. Sections run one at a time in the order
// their callers arrived. Shared by reference.
template <class T>
class AsyncProtected {
public:
  explicit AsyncProtected(T value) : value_(std::move(value)) {}

  AsyncProtected(const AsyncProtected&) = delete;
  AsyncProtected& operator=(const AsyncProtected&) = delete;

  // Awaits body(T&) (a callable returning an awaitable Task) with the value to
  // itself. The section is released whether the body returns or throws; its
  // exception reaches the caller unchanged. Waiting for the section ignores
  // cancellation. A body must not enter a section of the same object again.
  template <class Body>
    requires std::invocable<Body&, T&>
  auto withLock(Body body) -> std::invoke_result_t<Body&, T&> {
    co_await semaphore_.wait();
    Release release{semaphore_};
    if (!value_) fatalError("Protected value has been unwrapped");
    co_return co_await std::invoke(body, *value_);
  }

  // The same section for a caller isolated to an executor (an actor): the wait,
  // the body and the return run on `isolation`, or on the general pool when it is
  // null; the caller then continues where it was. The body receives the isolation first.
  template <class Body>
    requires std::invocable<Body&, concurrency::Executor*, T&>
  auto withLock(concurrency::Executor* isolation, Body body) -> std::invoke_result_t<Body&, concurrency::Executor*, T&> {
    auto section = [&](T& value) { return std::invoke(body, isolation, value); };
    auto locked = [&] { return withLock(section); };
    concurrency::Executor& executor = isolation ? *isolation : concurrency::ThreadPool::global();
    auto isolated = concurrency::runOn(executor, locked);
    co_return co_await std::move(isolated);
  }

  // Takes the value out for good; any later section is a fatal error.
  concurrency::Task<T> unwrap() {
    co_await semaphore_.wait();
    Release release{semaphore_};
    if (!value_) fatalError("Protected value has been unwrapped");
    T value = std::move(*value_);
    value_.reset();
    co_return value;
  }

private:
  struct Release {
    AsyncSemaphore& semaphore;
    ~Release() { semaphore.signal(); }
  };

  AsyncSemaphore semaphore_{1};
  std::optional<T> value_; // touched only by the holder of the semaphore's permit
};

} // namespace ZVFoundation
