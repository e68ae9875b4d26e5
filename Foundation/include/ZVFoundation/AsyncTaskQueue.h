#pragma once

#include "ZVFoundation/AsyncFuture.h"
#include "ZVFoundation/Protected.h"
#include "ZVFoundation/Result.h"
#include "ZVFoundation/SendableAsyncIterator.h"

#include "concurrency/AsyncStream.h"
#include "concurrency/Task.h"

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace ZVFoundation {

// Runs asynchronous operations in the order they were handed in. Serial: one at a
// time. Concurrent: consecutive ordinary operations run side by side, while a
// barrier waits for everything before it, runs alone and holds back everything
// after it. Entries handed in before activate() are buffered. Releasing the queue
// ends its stream: an active queue still runs what is buffered, an inactive one
// drops it unrun. The queue never cancels an operation.
//
// An operation must not await sync() or wait() of its own queue: it would wait
// for itself.
class AsyncTaskQueue {
public:
  enum class Mode { serial = 0, concurrent = 1 };

  // Takes nothing, returns nothing; an exception escaping it is dropped.
  using Operation = std::function<concurrency::Task<void>()>;

  AsyncTaskQueue(Mode mode, bool activate);
  ~AsyncTaskQueue();
  AsyncTaskQueue(const AsyncTaskQueue&) = delete;
  AsyncTaskQueue& operator=(const AsyncTaskQueue&) = delete;

  Mode mode() const noexcept { return mode_; }

  // Starts the runner, a task with the caller's priority and task-local values,
  // on which every operation runs. A second activation is fatal.
  void activate();

  // Hands the operation in and returns at once.
  void async(bool barrier, Operation operation);

  // Hands operation (a callable returning a Task<R>) in and awaits its outcome:
  // its value, or its exception rethrown. Cancelling the caller does not end the
  // wait, and the operation sees no cancellation.
  template <class Body>
  auto sync(bool barrier, Body operation) -> std::invoke_result_t<Body&> {
    using R = typename std::invoke_result_t<Body&>::value_type;
    // No structured bindings or awaited temporaries here: g++ 12 mishandles both
    // in a coroutine.
    auto made = AsyncFuture<R>::make();
    auto shared = std::make_shared<Body>(std::move(operation));
    async(barrier, [promise = made.second, shared]() { return settle<R>(promise, shared); });
    auto outcome = made.first->value();
    co_return co_await outcome;
  }

  // Returns once every operation handed in before the call has finished.
  concurrency::Task<void> wait();

private:
  struct Entry {
    bool barrier;
    Operation operation;
  };
  using Stream = concurrency::AsyncStream<Entry>;

  template <class R, class Body>
  static concurrency::Task<void> settle(typename AsyncFuture<R>::Promise promise, std::shared_ptr<Body> operation) {
    auto run = [operation] { return (*operation)(); };
    auto outcome = Result<R>::catching(std::move(run));
    promise.resolveWith(co_await std::move(outcome));
  }

  AsyncTaskQueue(Mode mode, bool activate, std::pair<Stream, Stream::Continuation> stream);
  static concurrency::Task<void> run(SendableAsyncIterator<Entry> iterator);
  void enqueue(Entry entry);

  struct Activation {
    bool active = false;
    std::optional<Stream> stream; // the consuming end, until the runner takes it
  };

  const Mode mode_;
  Protected<Activation> active_;
  Stream::Continuation continuation_;
};

} // namespace ZVFoundation
