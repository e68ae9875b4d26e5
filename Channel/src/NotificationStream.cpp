#include "ZVChannel/NotificationStream.h"

#include "log/FatalError.h"

#include <utility>

namespace ZVChannel {

NotificationStream::NotificationStream(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void NotificationStream::yield(Notification notification) {
  std::optional<concurrency::Continuation<std::optional<Notification>>> waiter;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    if (waiter_) {
      waiter.swap(waiter_);
    } else {
      if (buffer_.size() == capacity_) {
        buffer_.pop_front();
        ++dropped_;
      }
      buffer_.push_back(std::move(notification));
      return;
    }
  }
  waiter->resume(std::optional<Notification>(std::move(notification)));
}

void NotificationStream::finish() {
  std::optional<concurrency::Continuation<std::optional<Notification>>> waiter;
  {
    std::lock_guard guard(lock_);
    finished_ = true;
    waiter.swap(waiter_);
  }
  if (waiter) waiter->resume(std::optional<Notification>());
}

concurrency::Task<std::optional<Notification>> NotificationStream::next() {
  concurrency::Continuation<std::optional<Notification>> arrival;
  {
    std::lock_guard guard(lock_);
    if (!buffer_.empty()) {
      std::optional<Notification> first(std::move(buffer_.front()));
      buffer_.pop_front();
      co_return first;
    }
    if (finished_) co_return std::nullopt;
    if (waiter_) fatalError("NotificationStream has a second consumer");
    waiter_.emplace(arrival);
  }
  co_return co_await arrival;
}

std::size_t NotificationStream::droppedCount() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

} // namespace ZVChannel
