#include "concurrency/ThreadPool.h"

#include "Immortal.h"

#include <algorithm>
#include <pthread.h>
#include <sched.h>

namespace concurrency {

namespace {
thread_local const ThreadPool* tlsPool = nullptr;

// The cores this process may run on (a container or taskset may allow fewer
// than the machine has).
std::size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}
// Tells the core that this is a spin-wait loop.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
} // namespace

ThreadPool::ThreadPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  if (threads == 0) threads = std::max<std::size_t>(2, usableCores());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { work(); });
    // Thread names are limited to 15 characters.
    pthread_setname_np(workers_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::enqueue(Job job) {
  // Notified under the lock: once the job has run, the pool may be destroyed
  // by its owner, and a late notify would touch a dead condition variable.
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
  // A spinning worker takes the job without a wake-up.
  if (sleepers_ > 0 && jobs_.size() > spinners_) wake_.notify_one();
}

bool ThreadPool::isWorkerThread() const noexcept { return tlsPool == this; }

void ThreadPool::work() {
  tlsPool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      if (spinFor(lock)) continue;
      ++sleepers_;
      wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      --sleepers_;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    lock.unlock();
    runJob(job);
    // Drop the task's reference before taking the lock again.
    job = Job{};
    lock.lock();
  }
}

bool ThreadPool::spinFor(std::unique_lock<std::mutex>& lock) {
  // Long enough to cover a round trip through a socket on the same machine,
  // short enough to cost little on a loaded one.
  constexpr int kSpins = 4000;
  ++spinners_;
  lock.unlock();
  bool found = false;
  for (int i = 0; i < kSpins && !found; ++i) {
    found = queued_.load(std::memory_order_acquire) > 0;
    if (!found) {
      if (i % 64 == 63)
        std::this_thread::yield();
      else
        cpuRelax();
    }
  }
  lock.lock();
  --spinners_;
  return !jobs_.empty() || stopping_;
}

ThreadPool& ThreadPool::global() {
  static detail::Immortal<ThreadPool> pool(0, "orvelfs.pool");
  return pool.get();
}

} // namespace concurrency
