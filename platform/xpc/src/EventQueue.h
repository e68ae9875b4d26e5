#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace xpc::detail {

// The serial queue of one connection: jobs run one at a time, in order, on the global
// thread pool. Unlike a SerialExecutor it may be destroyed from one of its own jobs (a
// connection often releases its last reference there); queued jobs still run.
class EventQueue {
public:
  EventQueue();
  void post(std::function<void()> job);
  // Runs `job` on the calling thread when the queue is idle (saving a thread hop), else
  // queues it behind the others. Jobs still run one at a time and in order.
  void runOrPost(std::function<void()> job);

  // The two halves of runOrPost, for callers that must fix the order under a lock of their
  // own: `claim` either queues `job` (false) or reserves the idle queue for the caller
  // (true), who then runs the job and calls `release`.
  bool claim(std::function<void()>& job);
  void release();

private:
  struct Core {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool scheduled = false;
  };
  static void drain(const std::shared_ptr<Core>& core);
  static void finish(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_;
};

} // namespace xpc::detail
