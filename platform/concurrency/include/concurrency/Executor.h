#pragma once

#include <coroutine>
#include <functional>
#include <memory>

namespace concurrency {

namespace detail {
struct TaskState;
}

// One unit of work for an executor: either the resumption of a suspended task
// (handle + the task it belongs to) or a plain function.
struct Job {
  std::coroutine_handle<> handle;
  std::shared_ptr<detail::TaskState> task;
  std::function<void()> function;
};

// Something that runs jobs. enqueue() may be called from any thread and never
// runs the job inline: it runs later on one of the executor's threads (for
// the thread pool, possibly on the enqueuing thread once its current step is
// over, see ThreadPool::CarryOver).
// An executor must outlive every task that runs or resumes on it.
class Executor {
public:
  virtual ~Executor() = default;
  virtual void enqueue(Job job) = 0;

  // Convenience for plain functions.
  void enqueue(std::function<void()> function) { enqueue(Job{{}, {}, std::move(function)}); }

protected:
  // Runs one job on the calling thread with this executor (and the job's task)
  // as the thread's current ones; restores the previous ones after.
  void runJob(Job& job) noexcept;
};

// The executor whose job the calling thread is running, or nullptr.
Executor* currentExecutor() noexcept;

} // namespace concurrency
