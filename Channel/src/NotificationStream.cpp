/*
 * Passes notifications from yield to a single consumer in next, directly if it is already waiting,
 * otherwise through a buffer limited by count and bytes. The shared state is guarded by lock_, and
 * a waiter is stored only while the buffer is empty. After finish, next still hands out what is
 * buffered before it returns nullopt.
 */
#include "ZVChannel/NotificationStream.h"

#include "log/FatalError.h"

#include <utility>

namespace ZVChannel {

namespace {
std::size_t sizeOf(const Notification& notification) {
  return static_cast<std::size_t>(notification.data().count());
}
} // namespace

NotificationStream::NotificationStream(std::size_t capacity, std::size_t byteCapacity)
    : capacity_(capacity == 0 ? 1 : capacity), byteCapacity_(byteCapacity) {}

void NotificationStream::yield(Notification notification) {
  std::optional<concurrency::Continuation<std::optional<Notification>>> waiter;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    if (waiter_) {
      waiter.swap(waiter_);
    } else {
      const std::size_t size = sizeOf(notification);
      // Checked before evicting, since an entry that can never fit would otherwise empty the
      // buffer for nothing.
      if (size > byteCapacity_) {
        ++dropped_;
        return;
      }
      // The oldest go first: with a limit of 100 bytes and 60 and 30 buffered, a new 50 evicts
      // only the 60, leaving 80.
      while (!buffer_.empty() && (buffer_.size() == capacity_ || bufferedBytes_ + size > byteCapacity_)) {
        bufferedBytes_ -= sizeOf(buffer_.front());
        buffer_.pop_front();
        ++dropped_;
      }
      bufferedBytes_ += size;
      buffer_.push_back(std::move(notification));
      return;
    }
  }
  // Resumed outside the lock, so a consumer that continues at once can call next again without
  // deadlock.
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
      bufferedBytes_ -= sizeOf(*first);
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
