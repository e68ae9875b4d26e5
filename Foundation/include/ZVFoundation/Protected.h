#pragma once

#include "ZVFoundation/Suspending.h"

#include "log/FatalError.h"

#include <concepts>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ZVFoundation {

// Marks a value whose type does not declare itself safe to share; the caller vouches.
struct UnsafeValue {
  explicit UnsafeValue() = default;
};

// One value behind a lock. Critical sections are synchronous: a body that would
// suspend (a coroutine or an awaitable result) does not compile, so the lock is
// never held across a suspension. Shared by reference; neither copied nor moved,
// so the lock's address is fixed for the object's life.
template <class T>
class Protected {
public:
  explicit Protected(T value) : value_(std::move(value)) {}
  Protected(UnsafeValue, T value) : value_(std::move(value)) {}

  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  // Runs body(T&) under the lock on the calling thread and returns its result. An
  // exception from the body unlocks first and reaches the caller unchanged; changes
  // made before it stay. The body must not enter this object again.
  template <class Body>
    requires std::invocable<Body&, T&> && (!Suspending<std::invoke_result_t<Body&, T&>>)
  std::invoke_result_t<Body&, T&> withLock(Body&& body) {
    std::lock_guard guard(lock_);
    if (!value_) fatalError("Protected value has been unwrapped");
    return std::invoke(body, *value_);
  }

  // Takes the value out for good; any later access is a fatal error.
  T unwrap() {
    std::lock_guard guard(lock_);
    if (!value_) fatalError("Protected value has been unwrapped");
    T value = std::move(*value_);
    value_.reset();
    return value;
  }

private:
  std::mutex lock_;
  std::optional<T> value_;
};

} // namespace ZVFoundation
