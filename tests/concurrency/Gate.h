#pragma once

#include "concurrency/Continuation.h"
#include "concurrency/Task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

// Parks one task until a test thread opens the gate; the test can wait until
// the task has parked. Parking ignores cancellation.
struct Gate {
  std::promise<concurrency::Continuation<void>> handed;
  std::shared_future<concurrency::Continuation<void>> taken = handed.get_future().share();

  concurrency::Task<void> park() {
    co_await concurrency::withCheckedContinuation<void>(
        [this](concurrency::Continuation<void> c) { handed.set_value(c); });
  }
  void waitParked() { ASSERT_EQ(taken.wait_for(std::chrono::seconds(30)), std::future_status::ready); }
  void open() { taken.get().resume(); }
};
