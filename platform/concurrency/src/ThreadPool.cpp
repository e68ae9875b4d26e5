#include "concurrency/ThreadPool.h"

#include "support/Immortal.h"

#include <algorithm>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>

namespace concurrency {

namespace {
thread_local const ThreadPool* tlsPool = nullptr;
thread_local ThreadPool::CarryOver* tlsCarry = nullptr;

// Jobs one CarryOver runs in a row before it hands the rest on.
constexpr int kCarriedInARow = 64;

// The cores this process may run on (a container or taskset may allow fewer
// than the machine has).
std::size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}
} // namespace

ThreadPool::ThreadPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  if (threads == 0) threads = std::max<std::size_t>(2, usableCores());
  workers_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    Worker& self = *worker;
    workers_.push_back(std::move(worker));
    self.thread = std::thread([this, &self] { work(self); });
    // Thread names are limited to 15 characters.
    pthread_setname_np(self.thread.native_handle(), name_.substr(0, 15).c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    while (!idle_.empty()) wakeIdle();
  }
  for (auto& worker : workers_) worker->thread.join();
}

void ThreadPool::wakeIdle() {
  Worker* worker = idle_.back();
  idle_.pop_back();
  worker->woken.store(1, std::memory_order_release);
  ::syscall(SYS_futex, &worker->woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

ThreadPool::CarryOver::CarryOver(ThreadPool& pool) noexcept : pool_(pool), outer_(tlsCarry) { tlsCarry = this; }

ThreadPool::CarryOver::~CarryOver() {
  tlsCarry = outer_;
  if (kept_) pool_.enqueue(std::move(*kept_));
}

void ThreadPool::CarryOver::run() noexcept {
  for (int i = 0; i < kCarriedInARow && kept_; ++i) {
    Job job = std::move(*kept_);
    kept_.reset();
    pool_.runJob(job);
  }
  if (!kept_) return;
  Job rest = std::move(*kept_);
  kept_.reset();
  // Past this scope's own: the workers take it.
  CarryOver* self = tlsCarry;
  tlsCarry = nullptr;
  pool_.enqueue(std::move(rest));
  tlsCarry = self;
}

void ThreadPool::enqueue(Job job) {
  if (CarryOver* carry = tlsCarry; carry && &carry->pool_ == this && !carry->kept_) {
    carry->kept_.emplace(std::move(job));
    return;
  }
  // Woken under the lock: once the job has run, the pool may be destroyed by
  // its owner, and a late wake-up would touch a dead worker.
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
  if (idle_.empty() || (jobs_.size() == 1 && watcherRunning())) return;
  wakeIdle();
}

bool ThreadPool::watcherRunning() const {
  // The watcher beats every few microseconds while it has a core.
  constexpr auto kStale = std::chrono::microseconds(20);
  if (!watching_) return false;
  const std::chrono::steady_clock::duration beat(watcherBeat_.load(std::memory_order_relaxed));
  return std::chrono::steady_clock::now().time_since_epoch() - beat < kStale;
}

bool ThreadPool::watch(std::unique_lock<std::mutex>& lock) {
  // Long enough to cover a round trip through a socket on the same machine.
  constexpr auto kWatch = std::chrono::microseconds(50);
  watching_ = true;
  auto now = std::chrono::steady_clock::now();
  watcherBeat_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  lock.unlock();
  const auto until = now + kWatch;
  for (int i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
    if (i % 64 != 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    std::this_thread::yield();
    now = std::chrono::steady_clock::now();
    if (now >= until) break;
    watcherBeat_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  lock.lock();
  watching_ = false;
  return !jobs_.empty() || stopping_;
}

bool ThreadPool::isWorkerThread() const noexcept { return tlsPool == this; }

void ThreadPool::relock(std::unique_lock<std::mutex>& lock) {
  // The waker holds the lock for a few instructions after the wake-up; waiting
  // for it in the kernel would cost two more system calls and a sleep.
  for (int i = 0; i < 200; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

void ThreadPool::work(Worker& self) {
  tlsPool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      if (!watching_ && watch(lock)) continue;
      idle_.push_back(&self);
      lock.unlock();
      // Returns at once when the wake-up came first; EINTR and EAGAIN look again.
      while (self.woken.exchange(0, std::memory_order_acquire) == 0)
        ::syscall(SYS_futex, &self.woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      relock(lock);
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

ThreadPool& ThreadPool::global() {
  static support::Immortal<ThreadPool> pool(0, "orvelfs.pool");
  return pool.get();
}

} // namespace concurrency
