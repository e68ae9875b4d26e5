/*
 * Queues jobs under one mutex for the thread that calls serveUntil, which alternates between
 * testing its condition and running one job. New jobs and wake() signal the same condition
 * variable.
 */
#include "MainThread.h"

#include "support/Immortal.h"
#include "concurrency/BlockOn.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace concurrency::detail {

MainThread& MainThread::shared() {
  static support::Immortal<MainThread> main;
  return main.get();
}

void MainThread::enqueue(Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

void MainThread::wake() {
  std::lock_guard lock(mutex_);
  ++wakes_;
  changed_.notify_all();
}

void MainThread::serveUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Read before done() runs unlocked: a wake() during that call changes the count, so the wait
    // below returns at once instead of missing it.
    unsigned seenWakes = wakes_;
    lock.unlock();
    if (done()) return;
    lock.lock();
    if (jobs_.empty()) {
      changed_.wait(lock, [&] { return !jobs_.empty() || wakes_ != seenWakes; });
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    runJob(job);
    job = Job{};
    lock.lock();
  }
}

// On Linux the main thread's id equals the process id.
bool isMainThread() noexcept { return ::syscall(SYS_gettid) == ::getpid(); }

void serveMainUntil(const std::function<bool()>& done) { MainThread::shared().serveUntil(done); }

void wakeMainThread() { MainThread::shared().wake(); }

} // namespace concurrency::detail
