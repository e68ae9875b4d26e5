#pragma once

#include "ZVChannel/TransportMedium.h"

#include "support/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace ZVChannel {

// A TransportMedium over one connected stream socket. A reader thread (the
// read queue) frames incoming bytes into messages; writes are serialised per
// message (the write lane) and go out region by region from where the bytes
// lie. A broken frame, end of stream or a failed read or write ends the
// connection: the stream is never resumed out of frame. A large body that goes
// into its destination leaves the socket through a pipe by reference, and a
// pool thread copies it out and delivers the message, so the reader's time per
// byte stays small when several large replies come at once.
//
// Ownership: the medium is the socket's only owner from construction on. The
// socket is closed exactly once: by deactivate(), or, if that never ran, when
// the medium is destroyed. A medium left without deactivation would otherwise
// leak the descriptor and keep the peer waiting for an end of stream that
// never comes. Nobody else may close the descriptor or keep using it.
class SocketTransportMedium final : public TransportMedium {
public:
  static constexpr std::string_view kReadQueueLabel =
      "io.zelvoxa.variant.orvelfs.queue.sockettransportmedium.read";
  static constexpr std::string_view kWriteQueueLabel =
      "io.zelvoxa.variant.orvelfs.queue.sockettransportmedium.write";

  // Room for the largest reply the module asks for: an extended attribute of
  // up to 2^25 bytes (1 MiB READ chunks are smaller), plus the header. A
  // longer message is read past without being kept and delivered as its
  // header alone (whose len still says how long it was).
  static constexpr std::uint32_t kDefaultMaximumMessageLength = 16 + (1u << 25);

  explicit SocketTransportMedium(support::UniqueFd socket,
                                 std::uint32_t maximumMessageLength = kDefaultMaximumMessageLength);
  // Stops the reader and closes the socket unless deactivate() already has.
  ~SocketTransportMedium() override;
  SocketTransportMedium(const SocketTransportMedium&) = delete;
  SocketTransportMedium& operator=(const SocketTransportMedium&) = delete;

  void activate(ReadHandler readHandler) override;
  void activate(ReadHandler readHandler, BodyPlacer placer) override;
  // Ends once the message is out; fails with std::system_error. A peer that
  // stops reading holds the writer (and those queued behind it) but no thread;
  // deactivate() ends such a wait.
  concurrency::Task<void> write(DiscontiguousData message) override;
  // Shuts the connection down, which wakes the reader (also one stuck inside
  // a half-sent message) and blocked writers, waits for the reader to end,
  // closes the socket and logs "socket closed".
  concurrency::Task<void> deactivate() override;

private:
  struct Core;
  std::shared_ptr<Core> core_;
};

} // namespace ZVChannel
