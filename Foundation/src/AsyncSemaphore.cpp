/*
 * Counts permits under one lock and keeps a first-in, first-out list of suspended continuations. A
 * signal hands its permit straight to the oldest waiter and raises the count only when none waits,
 * so a positive count and a waiting continuation never coexist.
 */
#include "ZVFoundation/AsyncSemaphore.h"

#include <limits>

namespace ZVFoundation {

AsyncSemaphore::AsyncSemaphore(std::int64_t value) : state_(State{value, {}}) {
  if (value < 0) fatalError();
}

bool AsyncSemaphore::tryTake() {
  return state_.withLock([](State& state) {
    if (state.value == 0) return false;
    --state.value;
    return true;
  });
}

void AsyncSemaphore::enqueue(concurrency::Continuation<> continuation) {
  state_.withLock([&](State& state) {
    if (state.value > 0) {
      --state.value;
      continuation.resume();
    } else {
      state.continuations.push_back(std::move(continuation));
    }
  });
}

void AsyncSemaphore::signal() {
  state_.withLock([](State& state) {
    if (!state.continuations.empty()) {
      auto next = std::move(state.continuations.front());
      state.continuations.pop_front();
      next.resume();
      return;
    }
    // Checked before the increment, because signed overflow is undefined.
    if (state.value == std::numeric_limits<std::int64_t>::max()) fatalError();
    ++state.value;
  });
}

} // namespace ZVFoundation
