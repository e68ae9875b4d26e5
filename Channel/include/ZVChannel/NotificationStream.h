#pragma once

#include "ZVChannel/Notification.h"

#include "concurrency/Continuation.h"
#include "concurrency/Task.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace ZVChannel {

// The notifications a channel has received, for one consumer. Holds at most
// `capacity` of them and `byteCapacity` bytes of their bodies, dropping the
// oldest beyond that (and one larger than byteCapacity at once), so a chatty
// peer cannot grow the module's memory when nobody reads them.
class NotificationStream {
public:
  explicit NotificationStream(std::size_t capacity, std::size_t byteCapacity = SIZE_MAX);
  NotificationStream(const NotificationStream&) = delete;
  NotificationStream& operator=(const NotificationStream&) = delete;

  // Any thread. Ignored once the stream has finished.
  void yield(Notification notification);
  // Ends the stream after what is buffered. Idempotent.
  void finish();

  // The next notification, or nothing once the stream has finished and is
  // drained. One consumer at a time; the wait ignores cancellation and the
  // consumer is resumed on its own executor.
  concurrency::Task<std::optional<Notification>> next();

  std::size_t droppedCount() const;

private:
  mutable std::mutex lock_;
  const std::size_t capacity_;
  const std::size_t byteCapacity_;
  std::deque<Notification> buffer_;
  std::size_t bufferedBytes_ = 0;
  bool finished_ = false;
  std::size_t dropped_ = 0;
  std::optional<concurrency::Continuation<std::optional<Notification>>> waiter_;
};

} // namespace ZVChannel
