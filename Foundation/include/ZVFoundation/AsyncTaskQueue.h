#pragma once

#include "ZVFoundation/AsyncFuture.h"
#include "ZVFoundation/Protected.h"
#include "ZVFoundation/Result.h"
#include "ZVFoundation/SendableAsyncIterator.h"

#include "concurrency/AsyncStream.h"
#include "concurrency/RunAs.h"
#include "concurrency/Task.h"
#include "concurrency/TaskPriority.h"
#include "concurrency/TaskState.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZVFoundation {

// Runs asynchronous operations in the order they were handed in. Serial: one at a
// time. Concurrent: consecutive ordinary operations run side by side, while a
// barrier waits for everything before it, runs alone and holds back everything
// after it. Entries handed in before activate() are buffered. Releasing the queue:
// an active queue still runs what is buffered, an inactive one drops it unrun.
// The queue never cancels an operation.
//
// Operations run as tasks of their own, with the priority and task-local values
// of the activating task and no cancellation. An operation that may start at
// once (nothing ahead of it waits or holds it back) is run by sync() in the
// caller's flow, without a thread hop; others are started on the global pool
// as soon as their turn comes.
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

  // Lets operations start, with the caller's priority and task-local values. A
  // second activation is fatal.
  void activate();

  // Hands the operation in and returns at once.
  void async(bool barrier, Operation operation);

  // Hands operation (a callable returning a Task<R>) in and awaits its outcome:
  // its value, or its exception rethrown. Cancelling the caller does not end the
  // wait, and the operation sees no cancellation.
  template <class Body>
  auto sync(bool barrier, Body&& operation) -> std::invoke_result_t<std::decay_t<Body>&> {
    // Not a coroutine itself: the body is moved to the heap before the caller
    // suspends. Callers name a capturing body before awaiting: g++ 12 destroys a
    // capturing lambda that is a temporary of a co_await expression twice.
    using Stored = std::decay_t<Body>;
    return syncShared(barrier, std::make_shared<Stored>(std::forward<Body>(operation)));
  }

  // Returns once every operation handed in before the call has finished.
  concurrency::Task<void> wait();

private:
  struct Entry {
    bool barrier;
    Operation operation;
  };

  // What the queue and its running operations share, so that a released active
  // queue still runs what it holds.
  class Core : public std::enable_shared_from_this<Core> {
  public:
    // Activation; false when it had happened already.
    bool activate();
    // Claims a place for an operation that would start now: the queue is active,
    // nothing waits, no barrier runs, and for a barrier nothing runs.
    bool tryEnter(bool barrier);
    // Gives the place back and starts what may start now.
    void leave(bool barrier);
    // Queues the entry and starts what may start now.
    void enqueue(Entry entry);
    // Drops the entries of a queue that was never activated.
    void release();
    // A fresh task for one operation: no cancellation, the activator's
    // priority and task-local values.
    std::shared_ptr<concurrency::detail::TaskState> entryTask() const;

  private:
    std::vector<Entry> takeStartable();
    void start(std::vector<Entry> entries);
    static concurrency::Task<void> runEntry(std::shared_ptr<Core> core, Entry entry);

    mutable std::mutex mutex_;
    bool active_ = false;
    std::size_t running_ = 0; // ordinary operations under way
    bool barrierRunning_ = false;
    std::deque<Entry> pending_;
    concurrency::TaskPriority priority_ = concurrency::TaskPriority::medium;
    std::shared_ptr<const concurrency::detail::LocalBinding> locals_;
  };

  template <class R, class Body>
  static concurrency::Task<void> settle(typename AsyncFuture<R>::Promise promise, std::shared_ptr<Body> operation) {
    auto run = [operation] { return (*operation)(); };
    auto outcome = Result<R>::catching(std::move(run));
    promise.resolveWith(co_await std::move(outcome));
  }

  template <class Body>
  auto syncShared(bool barrier, std::shared_ptr<Body> shared) -> std::invoke_result_t<Body&> {
    using R = typename std::invoke_result_t<Body&>::value_type;
    // No structured bindings or awaited temporaries here: g++ 12 mishandles both
    // in a coroutine.
    std::shared_ptr<Core> core = core_;
    const bool isBarrier = barrier || mode_ == Mode::serial;
    if (core->tryEnter(isBarrier)) {
      auto run = [shared] { return Result<R>::catching([shared] { return (*shared)(); }); };
      auto running = concurrency::runAs(core->entryTask(), std::move(run));
      auto outcome = co_await std::move(running);
      core->leave(isBarrier);
      co_return std::move(outcome).get();
    }
    auto made = AsyncFuture<R>::make();
    auto promise = made.second;
    enqueue(Entry{isBarrier, [promise, shared]() { return settle<R>(promise, shared); }});
    auto outcome = made.first->value();
    co_return co_await outcome;
  }

  void enqueue(Entry entry);

  const Mode mode_;
  std::shared_ptr<Core> core_;
};

} // namespace ZVFoundation
