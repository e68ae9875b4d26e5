#pragma once

#include "concurrency/BlockOn.h"
#include "concurrency/SerialExecutor.h"
#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/TaskHandle.h"

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace foundationtest {

// Blocks the test thread until the spawned task ends; its value or exception.
template <class T>
T awaitHandle(const concurrency::TaskHandle<T>& handle) {
  return concurrency::blockOn([handle]() -> concurrency::Task<T> { co_return co_await handle.value(); });
}

// Checks a condition until it holds or a generous time has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Tasks started here run one job at a time in start order; settle() returns once
// every task started (or resumed) so far has run until it suspends or ends.
class SerialTasks {
public:
  template <class Operation>
  auto start(Operation operation) {
    return concurrency::spawn(std::move(operation), concurrency::TaskOptions(executor_));
  }
  void settle() {
    // Resumptions posted by a settling job land behind the marker: drain twice.
    executor_.sync([] {});
    executor_.sync([] {});
  }
  concurrency::SerialExecutor& executor() { return executor_; }

private:
  concurrency::SerialExecutor executor_{"foundation.tests"};
};

} // namespace foundationtest
