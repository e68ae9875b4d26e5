#include "ZVFoundation/AsyncTaskQueue.h"

#include "concurrency/DiscardingTaskGroup.h"
#include "concurrency/Spawn.h"

namespace ZVFoundation {

AsyncTaskQueue::AsyncTaskQueue(Mode mode, bool activate) : AsyncTaskQueue(mode, activate, Stream::makeStream()) {}

AsyncTaskQueue::AsyncTaskQueue(Mode mode, bool activate, std::pair<Stream, Stream::Continuation> stream)
    : mode_(mode), active_(Activation{false, std::move(stream.first)}), continuation_(std::move(stream.second)) {
  if (activate) this->activate();
}

AsyncTaskQueue::~AsyncTaskQueue() {
  // The runner still receives what is buffered, then the end.
  continuation_.finish();
}

void AsyncTaskQueue::activate() {
  active_.withLock([](Activation& activation) {
    if (activation.active) fatalError("AsyncTaskQueue active");
    activation.active = true;
    SendableAsyncIterator<Entry> iterator(std::move(*activation.stream));
    activation.stream.reset();
    concurrency::spawn([iterator]() { return run(iterator); });
  });
}

void AsyncTaskQueue::enqueue(Entry entry) { continuation_.yield(std::move(entry)); }

void AsyncTaskQueue::async(bool barrier, Operation operation) {
  enqueue(Entry{barrier || mode_ == Mode::serial, std::move(operation)});
}

concurrency::Task<void> AsyncTaskQueue::wait() {
  // No structured bindings in a coroutine: g++ 12 releases their object early.
  auto made = AsyncFuture<void, Never>::make();
  enqueue(Entry{true, [promise = made.second]() -> concurrency::Task<void> {
                  promise.resolve();
                  co_return;
                }});
  auto done = made.first->value();
  co_await done;
}

concurrency::Task<void> AsyncTaskQueue::run(SendableAsyncIterator<Entry> iterator) {
  auto take = [&iterator]() -> concurrency::Task<std::optional<Entry>> {
    try {
      co_return co_await iterator.next();
    } catch (...) {
      co_return std::nullopt; // an iterator failure ends the queue like the end of the stream
    }
  };

  std::optional<Entry> current = co_await take();
  while (current) {
    if (current->barrier) {
      try {
        co_await current->operation();
      } catch (...) {
      }
      current = co_await take();
      continue;
    }
    co_await concurrency::withDiscardingTaskGroup([&](concurrency::DiscardingTaskGroup& group) -> concurrency::Task<void> {
      while (current && !current->barrier) {
        group.addTask(std::move(current->operation));
        current = co_await take();
      }
    });
  }
}

} // namespace ZVFoundation
