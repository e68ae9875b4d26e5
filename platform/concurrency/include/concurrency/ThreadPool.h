#pragma once

#include "concurrency/Executor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace concurrency {

// A fixed set of worker threads sharing one FIFO of jobs. Tasks are
// cooperative: a job runs until its task suspends or ends.
//
// The first worker to run out of jobs watches the queue for a moment before it
// sleeps, so a task resumed by a reply that comes soon after starts without a
// wake-up; it yields while it watches, so the thread that will produce the
// job can run on its core. Every other idle worker sleeps on a wake-up word of
// its own, and a new job wakes the one that went idle last: it still has the
// task's memory in its cache, and the others stay asleep instead of taking
// turns. A watcher that has lost its core (its heartbeat is old) is not
// counted on.
class ThreadPool final : public Executor {
public:
  // While one is alive on a thread, the first job that thread hands the pool
  // is kept instead of waking a worker, and run() runs it on this thread as
  // one of the pool's: a thread that has just made a task ready (a reply
  // reader resolving a request) or started one continues it itself, after
  // its current step, without a wake-up and a second thread. Scopes nest;
  // the innermost keeps. Not shared between threads.
  class CarryOver {
  public:
    explicit CarryOver(ThreadPool& pool = ThreadPool::global()) noexcept;
    // A job still kept goes to the pool's workers.
    ~CarryOver();
    CarryOver(const CarryOver&) = delete;
    CarryOver& operator=(const CarryOver&) = delete;

    // Runs the kept job on the calling thread, then the one it kept in turn,
    // and so on; after a bounded number the rest goes to the workers, so a
    // chain of tasks cannot hold this thread for ever.
    void run() noexcept;

  private:
    friend class ThreadPool;
    ThreadPool& pool_;
    CarryOver* outer_;
    std::optional<Job> kept_;
  };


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
  // Watches the queue without the lock for a while; true when there is work
  // (or a stop) now. Called and returns with the lock held.
  bool watch(std::unique_lock<std::mutex>& lock);
  // Under the lock: a watcher is there and was running a moment ago.
  bool watcherRunning() const;

  std::string name_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  // Mirrors jobs_.size() for the watcher, which looks without the lock.
  std::atomic<std::size_t> queued_{0};
  bool watching_ = false;
  // When the watcher last looked at the clock (steady_clock ticks).
  std::atomic<std::chrono::steady_clock::rep> watcherBeat_{0};
  std::vector<Worker*> idle_; // sleeping (or about to sleep), the latest last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace concurrency
