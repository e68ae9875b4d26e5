#pragma once

#include "concurrency/Executor.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace concurrency::detail {

// Runs jobs on the process's main thread, while that thread serves them
// (dispatchMain or blockOn). Jobs enqueued meanwhile wait, as on a main
// queue whose thread is busy.
class MainThread final : public Executor {
public:
  static MainThread& shared();

  using Executor::enqueue;
  void enqueue(Job job) override;
  // Serves jobs on the calling thread until `done()` holds.
  void serveUntil(const std::function<bool()>& done);
  // Makes a serving thread check its condition again.
  void wake();

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  unsigned wakes_ = 0;
};

} // namespace concurrency::detail
