/*
 * Serialises jobs on the shared pool with one flag: while `scheduled` is set, one drain task or
 * one claiming caller owns the queue and newcomers only append. The owner must either clear the
 * flag under the mutex once no job is left, or hand over to a new drain task.
 */
#include "EventQueue.h"

#include "concurrency/ThreadPool.h"

namespace xpc::detail {

namespace {
// Jobs run per turn before the queue gives its pool thread back.
constexpr int kJobsPerTurn = 64;
} // namespace

EventQueue::EventQueue() : core_(std::make_shared<Core>()) {}

void EventQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(core_->mutex);
    core_->jobs.push_back(std::move(job));
    if (core_->scheduled) return;
    core_->scheduled = true;
  }
  // The task holds the core, not the queue, so the queue may be destroyed before it runs.
  concurrency::ThreadPool::global().enqueue([core = core_] { drain(core); });
}

void EventQueue::runOrPost(std::function<void()> job) {
  if (!claim(job)) return;
  auto core = core_; // the job may release the queue
  job();
  finish(core);
}

bool EventQueue::claim(std::function<void()>& job) {
  std::lock_guard lock(core_->mutex);
  if (core_->scheduled) {
    core_->jobs.push_back(std::move(job));
    return false;
  }
  core_->scheduled = true;
  return true;
}

void EventQueue::release() { finish(core_); }

void EventQueue::finish(const std::shared_ptr<Core>& core) {
  {
    std::lock_guard lock(core->mutex);
    if (core->jobs.empty()) {
      core->scheduled = false;
      return;
    }
  }
  concurrency::ThreadPool::global().enqueue([core] { drain(core); });
}

void EventQueue::drain(const std::shared_ptr<Core>& core) {
  for (int turn = 0; turn < kJobsPerTurn; ++turn) {
    std::function<void()> job;
    {
      std::lock_guard lock(core->mutex);
      if (core->jobs.empty()) {
        core->scheduled = false;
        return;
      }
      job = std::move(core->jobs.front());
      core->jobs.pop_front();
    }
    job();
  }
  // The flag stays set across the handover, so no post starts a second drain. With 200 jobs
  // waiting, the turns run 64, 64, 64 and 8.
  concurrency::ThreadPool::global().enqueue([core] { drain(core); });
}

} // namespace xpc::detail
