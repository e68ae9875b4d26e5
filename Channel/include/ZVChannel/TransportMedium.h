#pragma once

#include "ZVChannel/BodyDestination.h"
#include "ZVChannel/DiscontiguousData.h"
#include "ZVChannel/fuse_wire.h"

#include "ZVFoundation/Result.h"
#include "concurrency/Task.h"

#include <functional>
#include <optional>

namespace ZVChannel {

// A byte transport that carries whole FUSE messages for a Channel.
class TransportMedium {
public:
  // One received message (header and body), or the error that ended reading.
  using ReadResult = ZVFoundation::Result<DiscontiguousData>;
  using ReadHandler = std::function<void(ReadResult)>;
  // Asked on the reading thread, once a message's header is in and before
  // its body is read, where that body goes: a destination of at least the
  // body's length, or none for the transport's own storage.
  using BodyPlacer = std::function<std::optional<BodyDestination>(const fuse_out_header&)>;

  virtual ~TransportMedium() = default;

  // Starts delivery: readHandler is called once per received message, one call
  // at a time, on a thread of the transport or of the shared pool. After a
  // failure is delivered no further call comes. A message the transport would
  // not keep may arrive as its header alone, shorter than its len says.
  virtual void activate(ReadHandler readHandler) = 0;
  // The same, and bodies go where placer says. A transport holds a given
  // destination's owner until it has delivered that message (whose body is
  // then one region over the destination's bytes, holding the owner) or given
  // up on it (stop, failure), and writes no byte beyond the body's length.
  // It may place later bodies before it delivers that message, and deliver
  // messages with placed bodies after later ones. One that cannot place
  // bodies ignores placer.
  virtual void activate(ReadHandler readHandler, BodyPlacer placer) {
    (void)placer;
    activate(std::move(readHandler));
  }
  // Writes one whole message; the bytes of two writes never interleave.
  virtual concurrency::Task<void> write(DiscontiguousData message) = 0;
  // Stops delivery and releases the connection. No read handler runs after it
  // has returned.
  virtual concurrency::Task<void> deactivate() = 0;
};

} // namespace ZVChannel
