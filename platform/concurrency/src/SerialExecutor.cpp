/*
 * Runs jobs one at a time and in order on top of another executor. The first job added to an idle
 * queue posts a drain to the target, and the scheduled flag keeps a second drain from running
 * beside it. The destructor and runSync block their caller until the drain has done its work; the
 * main executor is the same queue over the main thread.
 */
#include "concurrency/SerialExecutor.h"

#include "concurrency/ThreadPool.h"
#include "support/Immortal.h"
#include "MainThread.h"
#include "concurrency/BlockOn.h"
#include "log/FatalError.h"

#include <condition_variable>
#include <fmt/format.h>

namespace concurrency {

struct SerialExecutor::Core {
  Executor* target = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Job> jobs;
  bool scheduled = false; // a drain is queued on the target or running
};

namespace {
// Jobs run per turn on the target before the queue yields its thread.
constexpr int kJobsPerTurn = 64;
} // namespace

SerialExecutor::SerialExecutor(std::string label, Executor* target)
    : label_(std::move(label)), core_(std::make_shared<Core>()) {
  core_->target = target ? target : &ThreadPool::global();
}

SerialExecutor::~SerialExecutor() {
  // Waiting inside one of the queue's own jobs would deadlock: scheduled stays true until that job
  // returns.
  if (isCurrent()) return;
  // Queued jobs still refer to this executor: let them run first.
  std::unique_lock lock(core_->mutex);
  core_->idle.wait(lock, [&] { return !core_->scheduled; });
}

void SerialExecutor::enqueue(Job job) {
  bool schedule = false;
  {
    std::lock_guard lock(core_->mutex);
    core_->jobs.push_back(std::move(job));
    if (!core_->scheduled) core_->scheduled = schedule = true;
  }
  if (!schedule) return;
  // The drain keeps the core alive; `this` outlives it (see the destructor).
  struct Drain {
    SerialExecutor* self;
    std::shared_ptr<Core> core;
    void operator()() const {
      for (int turn = 0; turn < kJobsPerTurn; ++turn) {
        Job job;
        {
          std::lock_guard lock(core->mutex);
          if (core->jobs.empty()) {
            // Cleared under the lock that found the queue empty, so the next job added sees false
            // and posts a new drain.
            core->scheduled = false;
            core->idle.notify_all();
            return;
          }
          job = std::move(core->jobs.front());
          core->jobs.pop_front();
        }
        self->runJob(job);
      }
      // Goes through the target again with scheduled still true. 65 jobs take two turns, and
      // exactly 64 also need a second one, which finds the queue empty.
      core->target->enqueue(Drain{self, core});
    }
  };
  core_->target->enqueue(Drain{this, core_});
}

bool SerialExecutor::isCurrent() const noexcept {
  if (currentExecutor() == this) return true;
  // Code of main() itself counts as running on the main queue.
  return isMain_ && currentExecutor() == nullptr && detail::isMainThread();
}

void SerialExecutor::assertIsolated(std::source_location location) const {
  if (!isCurrent()) fatalError(fmt::format("Incorrect actor executor assumption; expected '{}'", label_), location);
}

void SerialExecutor::syncOnSelf() const {
  fatalError(fmt::format("sync called on the queue '{}' from itself", label_));
}

// Must not be called from this queue's own jobs: the new job would wait behind the blocked one.
void SerialExecutor::runSync(const std::function<void()>& function) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr error;
  enqueue([&] {
    try {
      function();
    } catch (...) {
      error = std::current_exception();
    }
    // The mutex and condition variable live on the caller's stack; notifying under the lock keeps
    // the caller from returning while they are still in use.
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  if (error) std::rethrow_exception(error);
}

SerialExecutor& mainExecutor() {
  static support::Immortal<SerialExecutor> main("main", &detail::MainThread::shared());
  // A static initializer sets the flag once, before any caller gets the reference.
  static const bool marked = [] {
    main.get().isMain_ = true;
    return true;
  }();
  (void)marked;
  return main.get();
}

void dispatchMain() {
  if (detail::isMainThread()) {
    for (;;) detail::MainThread::shared().serveUntil([] { return false; });
  }
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  for (;;) never.wait(lock);
}

} // namespace concurrency
