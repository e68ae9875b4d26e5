#pragma once

#include "findersync/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace findersync {

// The serial queue bound to the host's main thread: the thread that creates it.
// Work runs only on that thread, one item at a time, in order of due time and
// then of submission. Timers are due times on the queue's clock.
class MainQueue {
public:
  using Work = std::function<void()>;

  explicit MainQueue(std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>());
  // Pending work is dropped unrun.
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  const Clock& clock() const { return *clock_; }

  // Any thread: queues work to run as soon as the main thread serves the queue.
  void async(Work work);
  // Any thread: queues work due `delay` from now on the queue's clock.
  void asyncAfter(Clock::Duration delay, Work work);

  // Any thread: runs `work` on the main thread and returns its result (or rethrows
  // its exception). On the main thread it runs inline; elsewhere the caller blocks
  // until the main thread serves the queue.
  template <class F> auto sync(F&& work) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if (isCurrent()) return work();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
    auto result = task->get_future();
    async([task] { (*task)(); });
    return result.get();
  }

  // True on the main thread.
  bool isCurrent() const noexcept { return std::this_thread::get_id() == mainThread_; }

  // Main thread: runs every item that is due now, including those queued meanwhile
  // that are already due. Returns how many ran.
  std::size_t drain();

  // Main thread, manual clock only: moves time forward by `delta`, stopping at each
  // due time on the way to run what is due then, so timers fire in order.
  void advance(Clock::Duration delta);

  // Main thread: waits up to `timeout` of real time for an item to be due (for work
  // queued from other threads). Returns whether one is due.
  bool waitForDueWork(std::chrono::milliseconds timeout);

  // Main thread: serves the queue until stop() is called, sleeping between due times.
  void run();
  // Any thread: makes run() return after the item it is running.
  void stop();

  // Any thread: drops every pending item unrun.
  void cancelAll();

  std::size_t pendingCount() const;
  std::optional<Clock::TimePoint> nextDueTime() const;

private:
  using Key = std::pair<Clock::TimePoint, std::uint64_t>;

  void enqueue(Clock::TimePoint due, Work work);
  std::optional<Work> takeDue(Clock::TimePoint now);
  void requireMainThread(const char* what) const;

  std::shared_ptr<Clock> clock_;
  std::thread::id mainThread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, Work> items_;
  std::uint64_t nextSequence_ = 0;
  bool stopping_ = false;
};

} // namespace findersync
