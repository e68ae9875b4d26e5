#pragma once

#include "concurrency/Executor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace concurrency {

// A fixed set of worker threads sharing one FIFO of jobs. Tasks are
// cooperative: a job runs until its task suspends or ends.
//
// An idle worker sleeps on a wake-up word of its own, and a new job wakes the
// worker that went idle last: it still has the task's memory in its cache,
// and the others stay asleep instead of taking turns.
class ThreadPool final : public Executor {
public:
  // threads == 0 means one per core (at least two).
  explicit ThreadPool(std::size_t threads = 0, std::string name = "orvelfs.pool");
  // Runs the jobs still queued, then joins the workers. Tasks that would
  // resume here later must have ended before.
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  using Executor::enqueue;
  void enqueue(Job job) override;

  std::size_t threadCount() const noexcept { return workers_.size(); }
  // True when the calling thread is one of this pool's workers.
  bool isWorkerThread() const noexcept;

  // The process-wide cooperative pool, sized to the machine. Never destroyed.
  static ThreadPool& global();

private:
  struct Worker {
    std::atomic<std::uint32_t> woken{0};
    std::thread thread;
  };

  void work(Worker& self);
  // Under the lock: wakes the worker that went idle last.
  void wakeIdle();
  // Takes the lock just released by the thread that woke us.
  void relock(std::unique_lock<std::mutex>& lock);

  std::string name_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::vector<Worker*> idle_; // sleeping (or about to sleep), the latest last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace concurrency
