#pragma once

#include "concurrency/Spawn.h"

#include <utility>

namespace concurrency {

// Runs `operation` (a Task<T> or a callable returning one) as a detached task
// on `options.executor` (the global pool by default) and blocks the calling
// thread until it ends; returns its value or rethrows its exception. For main
// and tests: never from a job of the executor it waits for.
template <class Operation> auto blockOn(Operation&& operation, TaskOptions options = {}) {
  return spawnDetached(std::forward<Operation>(operation), options).wait();
}

} // namespace concurrency
