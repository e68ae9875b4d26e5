/*
 * Runs asynchronous operations from a first-in, first-out list, either one at a time or
 * concurrently with barriers. Enqueueing, activating and leaving share one pattern: under the
 * mutex they change the state and claim the head entries that may start, then start them after
 * unlocking. A running entry holds a shared reference to the core, so its work can outlive the
 * queue object. Nothing starts before activation.
 */
#include "ZVFoundation/AsyncTaskQueue.h"

#include "concurrency/Spawn.h"
#include "concurrency/ThreadPool.h"
#include "log/FatalError.h"

namespace ZVFoundation {

AsyncTaskQueue::AsyncTaskQueue(Mode mode, bool activate) : mode_(mode), core_(std::make_shared<Core>()) {
  if (activate) this->activate();
}

AsyncTaskQueue::~AsyncTaskQueue() { core_->release(); }

void AsyncTaskQueue::activate() {
  if (!core_->activate()) fatalError("AsyncTaskQueue active");
}

void AsyncTaskQueue::enqueue(Entry entry) { core_->enqueue(std::move(entry)); }

void AsyncTaskQueue::async(bool barrier, Operation operation) {
  // In serial mode each entry is a barrier, so it runs alone and in order.
  enqueue(Entry{barrier || mode_ == Mode::serial, std::move(operation)});
}

concurrency::Task<void> AsyncTaskQueue::wait() {
  // No structured bindings in a coroutine: g++ 12 releases their object early.
  auto made = AsyncFuture<void, Never>::make();
  // As a barrier, this entry resolves the promise only after the entries ahead of it have
  // finished. On a queue not yet active it waits for activation too.
  enqueue(Entry{true, [promise = made.second]() -> concurrency::Task<void> {
                  promise.resolve();
                  co_return;
                }});
  auto done = made.first->value();
  co_await done;
}

bool AsyncTaskQueue::Core::activate() {
  std::vector<Entry> startable;
  {
    std::lock_guard lock(mutex_);
    if (active_) return false;
    active_ = true;
    // Priority and task locals come from whoever activates the queue, not from those who enqueue;
    // entryTask gives them to each entry.
    priority_ = concurrency::currentPriority();
    locals_ = concurrency::detail::currentLocals();
    startable = takeStartable();
  }
  start(std::move(startable));
  return true;
}

bool AsyncTaskQueue::Core::tryEnter(bool barrier) {
  std::lock_guard lock(mutex_);
  // Refusing while entries are pending keeps a direct entry from overtaking them. A success must
  // be matched by leave with the same flag.
  if (!active_ || !pending_.empty() || barrierRunning_ || (barrier && running_ > 0)) return false;
  if (barrier)
    barrierRunning_ = true;
  else
    ++running_;
  return true;
}

void AsyncTaskQueue::Core::leave(bool barrier) {
  std::vector<Entry> startable;
  {
    std::lock_guard lock(mutex_);
    if (barrier)
      barrierRunning_ = false;
    else
      --running_;
    startable = takeStartable();
  }
  start(std::move(startable));
}

void AsyncTaskQueue::Core::enqueue(Entry entry) {
  std::vector<Entry> startable;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(entry));
    startable = takeStartable();
  }
  start(std::move(startable));
}

void AsyncTaskQueue::Core::release() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    // An active queue keeps its pending entries: those still running hold the core and start the
    // rest as they leave.
    if (!active_) dropped.swap(pending_);
  }
  // Destroyed outside the lock: an operation's captures may hand work to the queue.
}

std::shared_ptr<concurrency::detail::TaskState> AsyncTaskQueue::Core::entryTask() const {
  std::lock_guard lock(mutex_);
  return concurrency::detail::makeTaskState(priority_, locals_, nullptr);
}

// Under the lock: the entries at the head that may start now, with their places
// claimed. A barrier stops the scan; so does anything behind a running barrier.
std::vector<AsyncTaskQueue::Entry> AsyncTaskQueue::Core::takeStartable() {
  std::vector<Entry> startable;
  if (!active_) return startable;
  // With A, B, barrier C and D pending and nothing running, A and B start and C stops the scan.
  // Once both have left, C starts alone and D waits for it.
  while (!pending_.empty() && !barrierRunning_) {
    Entry& next = pending_.front();
    if (next.barrier) {
      if (running_ > 0) break;
      barrierRunning_ = true;
    } else {
      ++running_;
    }
    startable.push_back(std::move(next));
    pending_.pop_front();
  }
  return startable;
}

void AsyncTaskQueue::Core::start(std::vector<Entry> entries) {
  for (auto& entry : entries) {
    auto task = entryTask();
    concurrency::detail::start(runEntry(shared_from_this(), std::move(entry)), std::move(task),
                               concurrency::ThreadPool::global());
  }
}

concurrency::Task<void> AsyncTaskQueue::Core::runEntry(std::shared_ptr<Core> core, Entry entry) {
  try {
    auto running = entry.operation();
    co_await std::move(running);
  } catch (...) {
    // The queue drops what an operation throws.
  }
  // Reached after success and failure alike; otherwise the place claimed in takeStartable would
  // stay taken.
  core->leave(entry.barrier);
}

} // namespace ZVFoundation
