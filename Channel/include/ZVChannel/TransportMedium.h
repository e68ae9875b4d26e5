#pragma once

#include "ZVChannel/DiscontiguousData.h"

#include "ZVFoundation/Result.h"
#include "concurrency/Task.h"

#include <functional>

namespace ZVChannel {

// A byte transport that carries whole FUSE messages for a Channel.
class TransportMedium {
public:
  // One received message (header and body), or the error that ended reading.
  using ReadResult = ZVFoundation::Result<DiscontiguousData>;
  using ReadHandler = std::function<void(ReadResult)>;

  virtual ~TransportMedium() = default;

  // Starts delivery: readHandler is called once per received message, one call
  // at a time, on a thread of the transport. After a failure is delivered no
  // further call comes. A message the transport would not keep may arrive as
  // its header alone, shorter than its len says.
  virtual void activate(ReadHandler readHandler) = 0;
  // Writes one whole message; the bytes of two writes never interleave.
  virtual concurrency::Task<void> write(DiscontiguousData message) = 0;
  // Stops delivery and releases the connection. No read handler runs after it
  // has returned.
  virtual concurrency::Task<void> deactivate() = 0;
};

} // namespace ZVChannel
