/*
 * Runs queued work in order of due time on the thread that constructed the queue, with time read
 * from a supplied clock. async and asyncAfter store work in a map under mutex_ and signal
 * changed_; drain, advance and run check the thread, then take due items through takeDue and
 * execute them with the mutex released, so work may itself queue or cancel work.
 */
#include "findersync/MainQueue.h"

#include "log/FatalError.h"

#include <exception>
#include <string>

namespace findersync {
namespace {

// Nothing may unwind out of the queue, as on the platform's main queue.
void runItem(MainQueue::Work& work) {
  try {
    work();
  } catch (const std::exception& error) {
    fatalError(std::string("Uncaught exception on the main queue: ") + error.what());
  } catch (...) {
    fatalError("Uncaught exception on the main queue");
  }
}

} // namespace

MainQueue::MainQueue(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), mainThread_(std::this_thread::get_id()) {
  if (!clock_) fatalError("MainQueue needs a clock");
}

MainQueue::~MainQueue() { cancelAll(); }

void MainQueue::cancelAll() {
  // Work may own objects whose destructors queue more work; destroy it unlocked.
  std::map<Key, Work> dropped;
  {
    std::lock_guard lock(mutex_);
    // The swap leaves the map empty in one step. An item already taken by takeDue is no longer in
    // it and still runs to its end.
    dropped.swap(items_);
  }
}

void MainQueue::async(Work work) { enqueue(clock_->now(), std::move(work)); }

void MainQueue::asyncAfter(Clock::Duration delay, Work work) {
  if (delay < Clock::Duration::zero()) delay = Clock::Duration::zero();
  enqueue(clock_->now() + delay, std::move(work));
}

void MainQueue::enqueue(Clock::TimePoint due, Work work) {
  if (!work) return;
  {
    std::lock_guard lock(mutex_);
    // The sequence number breaks ties between equal due times: two items due at 5 with numbers 3
    // and 4 run in that order, first queued first.
    items_.emplace(Key{due, nextSequence_++}, std::move(work));
  }
  changed_.notify_all();
}

std::optional<MainQueue::Work> MainQueue::takeDue(Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  // The map is sorted by due time, so if its first item is not due, none is.
  if (items_.empty() || items_.begin()->first.first > now) return std::nullopt;
  auto node = items_.extract(items_.begin());
  return std::move(node.mapped());
}

void MainQueue::requireMainThread(const char* what) const {
  if (!isCurrent()) fatalError(std::string("MainQueue::") + what + " called off the main thread");
}

std::size_t MainQueue::drain() {
  requireMainThread("drain");
  std::size_t ran = 0;
  // The clock is read again for each item, and work queued by a running item also runs in this
  // call once it is due.
  while (auto work = takeDue(clock_->now())) {
    runItem(*work);
    ++ran;
  }
  return ran;
}

void MainQueue::advance(Clock::Duration delta) {
  requireMainThread("advance");
  auto* manual = dynamic_cast<ManualClock*>(clock_.get());
  if (manual == nullptr) fatalError("MainQueue::advance needs a manual clock");
  // The target is fixed before any work runs. From 0 with a delta of 20 and items at 10 and 30,
  // the clock stops at 10, runs that item, then ends at 20 with the other still pending. Work
  // queued at 10 with a delay of 5 runs at 15 in the same call.
  const auto target = manual->now() + delta;
  drain();
  while (true) {
    auto due = nextDueTime();
    if (!due || *due > target) break;
    manual->advanceTo(*due);
    drain();
  }
  manual->advanceTo(target);
  drain();
}

bool MainQueue::waitForDueWork(std::chrono::milliseconds timeout) {
  requireMainThread("waitForDueWork");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] {
    return !items_.empty() && items_.begin()->first.first <= clock_->now();
  });
}

void MainQueue::run() {
  requireMainThread("run");
  std::unique_lock lock(mutex_);
  stopping_ = false;
  while (!stopping_) {
    if (!items_.empty() && items_.begin()->first.first <= clock_->now()) {
      // takeDue locks the same non-recursive mutex, and the work may call async or stop, so the
      // lock must be released first.
      lock.unlock();
      // One item at a time so stop() takes effect between items.
      if (auto work = takeDue(clock_->now())) {
        runItem(*work);
      }
      lock.lock();
      continue;
    }
    if (items_.empty()) {
      changed_.wait(lock);
    } else {
      // Sleeps no longer than until the earliest due time; an enqueue or stop() wakes it sooner,
      // and the loop then looks at the first item afresh.
      changed_.wait_for(lock, items_.begin()->first.first - clock_->now());
    }
  }
}

void MainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

std::size_t MainQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::optional<Clock::TimePoint> MainQueue::nextDueTime() const {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  return items_.begin()->first.first;
}

} // namespace findersync
