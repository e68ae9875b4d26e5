#pragma once

#include "concurrency/Continuation.h"

#include <coroutine>
#include <optional>
#include <type_traits>
#include <utility>

namespace ZVFoundation::detail {

// The wait of a primitive whose state sits behind a lock: `fast()` tries, under
// the lock, to finish at once without allocating (it returns an engaged optional,
// or true for T = void); otherwise `slow(continuation)` decides under the lock,
// resuming the handle at once or storing it for whoever hands over later. Only
// then is the handle awaited, so a handle resumed meanwhile does not suspend.
template <class T, class Fast, class Slow>
class HandleAwaiter {
  using FastResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

public:
  HandleAwaiter(Fast fast, Slow slow) : fast_(std::move(fast)), slow_(std::move(slow)) {}

  bool await_ready() {
    fastResult_ = fast_();
    return static_cast<bool>(fastResult_);
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    concurrency::Continuation<T> continuation;
    inner_.emplace(continuation.operator co_await());
    slow_(std::move(continuation));
    if (inner_->await_ready()) return false;
    return inner_->await_suspend(handle);
  }
  T await_resume() {
    if (fastResult_) {
      if constexpr (std::is_void_v<T>) return;
      else return std::move(*fastResult_);
    }
    return inner_->await_resume();
  }

private:
  Fast fast_;
  Slow slow_;
  FastResult fastResult_{};
  std::optional<typename concurrency::Continuation<T>::Awaiter> inner_;
};

template <class T, class Fast, class Slow>
HandleAwaiter<T, Fast, Slow> makeHandleAwaiter(Fast fast, Slow slow) {
  return HandleAwaiter<T, Fast, Slow>(std::move(fast), std::move(slow));
}

} // namespace ZVFoundation::detail
