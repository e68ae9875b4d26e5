#pragma once

#include "concurrency/Executor.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace concurrency {

// A fixed set of worker threads sharing one FIFO of jobs. Tasks are
// cooperative: a job runs until its task suspends or ends. A worker that runs
// out of jobs spins briefly before it sleeps, so a task resumed by a reply that
// arrives a moment later starts without a thread wake-up.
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
  void work();
  // Spins a while without the lock; true when there is work (or a stop) now.
  bool spinFor(std::unique_lock<std::mutex>& lock);

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  // Mirrors jobs_.size() for workers that spin without the lock.
  std::atomic<std::size_t> queued_{0};
  std::size_t sleepers_ = 0;
  std::size_t spinners_ = 0; // workers that will look at jobs_ again before sleeping
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

} // namespace concurrency
