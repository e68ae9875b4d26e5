#include "Reactor/ReactorLoop.h"

#include "support/Immortal.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Clock.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace concurrency::detail {

namespace {
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// Outcomes are compared as numbers, never through an error category: a
// category is an object that exit may have destroyed while a handler runs.
constexpr int kAborted = asio::error::operation_aborted;
} // namespace

ReactorLoop& ReactorLoop::shared() {
  static support::Immortal<ReactorLoop> loop;
  return loop.get();
}

ReactorLoop::ReactorLoop() : work_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this] { context_.run(); });
  pthread_setname_np(thread_.native_handle(), "orvelfs.reactor");
  // No handler should run while exit destroys statics.
  std::atexit([] { shared().stop(); });
}

void ReactorLoop::stop() noexcept {
  context_.stop();
  if (!thread_.joinable()) return;
  // exit() called from a handler: the thread cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) return thread_.detach();
  thread_.join();
}

ReactorLoop::Wait ReactorLoop::wait(int fd, ReadyFor kind, bool cancellable) {
  auto operation = std::make_shared<Operation>();
  operation->loop = this;
  operation->fd = fd;
  operation->kind = kind;
  return Wait{std::move(operation), cancellable};
}

ReactorLoop::Wait ReactorLoop::sleep(clockid_t clock, std::int64_t deadline) {
  auto operation = std::make_shared<Operation>();
  operation->loop = this;
  operation->isSleep = true;
  operation->clock = clock;
  operation->deadline = deadline;
  return Wait{std::move(operation), true};
}

void ReactorLoop::Operation::CancelPoster::operator()() const noexcept {
  operation->cancelled.store(true);
  auto self = operation->shared_from_this();
  asio::post(operation->loop->context_, [self] { self->loop->cancel(self); });
}

void ReactorLoop::Wait::await_suspend(std::coroutine_handle<> handle) {
  operation->resumer.emplace(Resumer::current(handle));
  // Before the start is posted: a cancellation now posts its cancel after
  // the start, or the start sees the flag.
  if (cancellable && operation->resumer->task) {
    operation->onCancel.emplace(operation->resumer->task->stop.get_token(),
                                Operation::CancelPoster{operation.get()});
  }
  asio::post(operation->loop->context_, [op = operation] { op->loop->start(op); });
}

void ReactorLoop::Wait::await_resume() {
  operation->onCancel.reset();
  bool aborted = operation->aborted;
  int error = operation->error;
  operation.reset();
  if (aborted) throw CancellationError();
  if (error) throw std::system_error(error, std::system_category(), "waiting on a descriptor");
}

void ReactorLoop::start(const std::shared_ptr<Operation>& operation) {
  if (operation->cancelled.load()) return finish(operation, kAborted);
  if (operation->isSleep) {
    TimerQueue* queue = nullptr;
    try {
      queue = &timerQueue(operation->clock);
    } catch (const std::system_error& error) {
      return finish(operation, error.code().value());
    }
    operation->entry = queue->entries.emplace(operation->deadline, operation);
    operation->armed = true;
    return rearm(*queue);
  }
  auto& slot = entries_[operation->fd];
  if (!slot) {
    auto entry = std::make_unique<Entry>(context_);
    std::error_code error;
    entry->descriptor.assign(operation->fd, error);
    if (error) {
      entry->descriptor.release();
      entries_.erase(operation->fd);
      return finish(operation, error.value());
    }
    slot = std::move(entry);
  }
  ++slot->users;
  arm(operation, *slot);
}

void ReactorLoop::arm(const std::shared_ptr<Operation>& operation, Entry& entry) {
  operation->armed = true;
  auto type = operation->kind == ReadyFor::read ? asio::posix::descriptor_base::wait_read
                                                : asio::posix::descriptor_base::wait_write;
  entry.descriptor.async_wait(type, [this, operation](std::error_code error) {
    // Cancelling one wait aborts every wait on the descriptor: re-arm the others.
    if (error.value() == kAborted && !operation->cancelled.load()) {
      return arm(operation, *entries_.at(operation->fd));
    }
    operation->armed = false;
    release(operation->fd);
    finish(operation, error.value());
  });
}

void ReactorLoop::cancel(const std::shared_ptr<Operation>& operation) {
  if (!operation->armed) return; // not started yet (start sees the flag) or already done
  if (operation->isSleep) {
    auto& queue = *timers_.at(operation->clock);
    queue.entries.erase(operation->entry);
    operation->armed = false;
    finish(operation, kAborted);
    // A timer left armed for the removed deadline would wake this thread for nothing (a
    // watchdog cancelled once its request was answered, in an otherwise idle process).
    if (queue.armedFor != 0 && (queue.entries.empty() || queue.entries.begin()->first > queue.armedFor)) {
      queue.armedFor = 0;
      if (queue.entries.empty()) {
        itimerspec never{};
        timerfd_settime(queue.descriptor.native_handle(), TFD_TIMER_ABSTIME, &never, nullptr);
      } else {
        rearm(queue);
      }
    }
    return;
  }
  std::error_code ignored;
  entries_.at(operation->fd)->descriptor.cancel(ignored);
}

void ReactorLoop::finish(const std::shared_ptr<Operation>& operation, int error) {
  operation->aborted = error == kAborted;
  operation->error = operation->aborted ? 0 : error;
  auto resumer = std::move(*operation->resumer);
  operation->resumer.reset();
  resumer.post();
}

void ReactorLoop::release(int fd) {
  auto found = entries_.find(fd);
  if (found == entries_.end() || --found->second->users > 0) return;
  // The descriptor belongs to the caller: stop watching it, never close it.
  found->second->descriptor.release();
  entries_.erase(found);
}

ReactorLoop::TimerQueue::TimerQueue(asio::io_context& context, clockid_t clock) : clock(clock), descriptor(context) {
  int fd = timerfd_create(clock, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  descriptor.assign(fd);
}

ReactorLoop::TimerQueue& ReactorLoop::timerQueue(clockid_t clock) {
  auto& slot = timers_[clock];
  if (!slot) slot = std::make_unique<TimerQueue>(context_, clock);
  return *slot;
}

void ReactorLoop::rearm(TimerQueue& queue) {
  if (queue.entries.empty()) return; // a stale expiry later finds nothing to do
  std::int64_t earliest = queue.entries.begin()->first;
  if (queue.armedFor == 0 || earliest < queue.armedFor) {
    itimerspec when{};
    when.it_value.tv_sec = earliest / kNanosecondsPerSecond;
    when.it_value.tv_nsec = earliest % kNanosecondsPerSecond;
    // Zero would disarm: a deadline at the clock's origin has passed anyway.
    if (earliest <= 0) when.it_value.tv_nsec = 1;
    timerfd_settime(queue.descriptor.native_handle(), TFD_TIMER_ABSTIME, &when, nullptr);
    queue.armedFor = earliest;
  }
  if (queue.waiting) return;
  queue.waiting = true;
  queue.descriptor.async_wait(asio::posix::descriptor_base::wait_read, [this, &queue](std::error_code) {
    queue.waiting = false;
    expire(queue);
  });
}

void ReactorLoop::expire(TimerQueue& queue) {
  std::uint64_t expirations = 0;
  while (::read(queue.descriptor.native_handle(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  queue.armedFor = 0;
  std::int64_t now = clockNow(queue.clock);
  while (!queue.entries.empty() && queue.entries.begin()->first <= now) {
    auto operation = queue.entries.begin()->second;
    queue.entries.erase(queue.entries.begin());
    operation->armed = false;
    finish(operation, 0);
  }
  rearm(queue);
}

} // namespace concurrency::detail
