#pragma once

#include "ZVFoundation/HandleAwaiter.h"
#include "ZVFoundation/Protected.h"

#include "concurrency/Continuation.h"

#include <cstdint>
#include <deque>

namespace ZVFoundation {

// A counting semaphore for tasks: waiting suspends the task, never a thread, and
// waiters are served first come, first served. Shared by reference.
class AsyncSemaphore {
public:
  // A negative count stops the process.
  explicit AsyncSemaphore(std::int64_t value);

  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // co_await wait(): takes one permit, suspending until signal() hands one over.
  // A free permit is taken without suspending. Cancellation does not end the wait;
  // the waiter keeps its place. The waiter continues on its own executor.
  auto wait() {
    return detail::makeHandleAwaiter<void>([this] { return tryTake(); },
                                           [this](concurrency::Continuation<> c) { enqueue(std::move(c)); });
  }

  // Gives one permit back, to the oldest waiter if there is one (resumed by
  // posting; it never runs inside signal()). Never suspends; any thread.
  void signal();

private:
  struct State {
    std::int64_t value;
    std::deque<concurrency::Continuation<>> continuations; // oldest first; value is 0 while non-empty
  };

  bool tryTake();
  void enqueue(concurrency::Continuation<> continuation);

  Protected<State> state_;
};

} // namespace ZVFoundation
