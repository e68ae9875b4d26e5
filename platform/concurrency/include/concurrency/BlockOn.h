#pragma once

#include "concurrency/Spawn.h"

#include <functional>
#include <utility>

namespace concurrency {

namespace detail {
bool isMainThread() noexcept;
// Runs main-queue jobs on the main thread until `done()` holds; it is checked
// after each job and after each wakeMainThread().
void serveMainUntil(const std::function<bool()>& done);
void wakeMainThread();
} // namespace detail

// Runs `operation` (a Task<T> or a callable returning one) as a detached task
// on `options.executor` (the global pool by default) and blocks the calling
// thread until it ends; returns its value or rethrows its exception. Called
// on the main thread, it serves the main queue meanwhile, so the task may hop
// to mainExecutor(). For main and tests: never from a job of the executor it
// waits for.
template <class Operation> auto blockOn(Operation&& operation, TaskOptions options = {}) {
  auto handle = spawnDetached(std::forward<Operation>(operation), options);
  if (detail::isMainThread()) {
    handle.whenDone([] { detail::wakeMainThread(); });
    detail::serveMainUntil([&handle] { return handle.isDone(); });
  }
  return handle.wait();
}

} // namespace concurrency
