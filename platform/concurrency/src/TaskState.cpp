/*
 * Keeps the current executor, task and local bindings of each thread. runJob installs the first
 * two around a job, so code inside it can ask where it runs. A suspending coroutine captures both
 * in a Resumer, whose post() queues it back on that executor.
 */
#include "concurrency/TaskState.h"

#include "concurrency/Executor.h"
#include "concurrency/RunAs.h"
#include "concurrency/TaskPriority.h"
#include "concurrency/ThreadPool.h"

namespace concurrency {

namespace {
thread_local Executor* tlsExecutor = nullptr;
thread_local detail::TaskState* tlsTask = nullptr;
thread_local std::shared_ptr<const detail::LocalBinding> tlsLocals;
} // namespace

void Executor::runJob(Job& job) noexcept {
  // Saved and restored because jobs can nest: one job may serve others on the same thread before
  // it returns.
  Executor* previousExecutor = tlsExecutor;
  detail::TaskState* previousTask = tlsTask;
  tlsExecutor = this;
  tlsTask = job.task.get();
  if (job.handle) {
    job.handle.resume();
  } else if (job.function) {
    job.function();
  }
  tlsExecutor = previousExecutor;
  tlsTask = previousTask;
}

Executor* currentExecutor() noexcept { return tlsExecutor; }

TaskPriority currentPriority() noexcept { return tlsTask ? tlsTask->priority : TaskPriority::medium; }

namespace detail {

TaskState* currentTask() noexcept { return tlsTask; }

void setCurrentTask(TaskState* task) noexcept { tlsTask = task; }

std::shared_ptr<TaskState> currentTaskShared() noexcept { return tlsTask ? tlsTask->shared_from_this() : nullptr; }

std::shared_ptr<const LocalBinding>& threadLocals() noexcept { return tlsLocals; }

// Inside a task its own bindings win, even when there are none; the thread's are used just outside
// tasks.
std::shared_ptr<const LocalBinding> currentLocals() noexcept { return tlsTask ? tlsTask->locals : tlsLocals; }

Resumer Resumer::current(std::coroutine_handle<> handle) noexcept {
  // A coroutine that suspends outside any executor resumes on the global pool.
  return Resumer{handle, tlsExecutor ? tlsExecutor : &ThreadPool::global(), currentTaskShared()};
}

void Resumer::post() { executor->enqueue(Job{handle, std::move(task), {}}); }

std::shared_ptr<TaskState> makeTaskState(TaskPriority priority, std::shared_ptr<const LocalBinding> locals,
                                         Executor* preferredExecutor) {
  auto task = std::make_shared<TaskState>();
  task->priority = priority;
  task->locals = std::move(locals);
  task->preferredExecutor = preferredExecutor;
  return task;
}

} // namespace detail
} // namespace concurrency
