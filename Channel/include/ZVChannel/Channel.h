#pragma once

#include "ZVChannel/ChannelError.h"
#include "ZVChannel/NotificationStream.h"
#include "ZVChannel/Reply.h"
#include "ZVChannel/Request.h"
#include "ZVChannel/TransportMedium.h"

#include "ZVFoundation/AsyncFuture.h"
#include "ZVFoundation/AsyncReadWriteLock.h"
#include "ZVFoundation/AsyncTaskQueue.h"
#include "ZVFoundation/Protected.h"
#include "concurrency/Task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace ZVChannel {

// One volume's FUSE connection as the module sees it: requests go out through
// a transport, each reply is matched to its waiting request by identifier,
// notifications go to a stream. State changes (open, close) are barriers of a
// concurrent task queue; traffic runs as its ordinary operations, side by side,
// and never sees a half-changed state. A request handed in after a state change
// waits for it. Waiting for a reply happens outside the queue, so a state change
// never waits for replies.
class Channel final : public std::enable_shared_from_this<Channel> {
  struct Private {};

public:
  using TransportMedium = ZVChannel::TransportMedium;
  using Error = ChannelError;
  enum class State { initialized, open, closing, closed };

  // Kept notifications, by count and by bytes: nothing in the module reads
  // them, so a chatty peer must not grow its memory.
  static constexpr std::size_t kNotificationCapacity = 256;
  static constexpr std::size_t kNotificationByteCapacity = 1u << 20;

  static std::shared_ptr<Channel> make(std::unique_ptr<TransportMedium> transportMedium);
  Channel(Private, std::unique_ptr<TransportMedium> transportMedium);
  // Requests still waiting fail with `closed`: their replies can no longer come.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // initialized -> open, and starts reading; anything else: unexpectedState.
  // A transport that fails to start leaves the channel closed: later calls
  // fail with notConnected.
  concurrency::Task<void> open();
  // open -> closing -> closed: deactivates the transport, fails every waiting
  // request with `closed` and ends the notification stream. Outside open:
  // unexpectedState. A failed deactivation is rethrown (the channel stays
  // closing), but the waiting requests are released all the same.
  concurrency::Task<void> close();
  // Writes a request that gets no reply (FORGET). Not open: notConnected.
  concurrency::Task<void> send(Request request);
  // Writes the request and waits for its reply, without a time limit (timeout
  // has no effect) and regardless of cancellation. A reply error becomes a
  // std::system_error (ENXIO for a number that is no error code; EIO for a
  // reply too long to keep); close() fails it with `closed`; a connection the
  // peer ended, or that a write found broken, fails it with ENOTCONN; not
  // open: notConnected. The write runs
  // outside the state barriers, so a peer that stops reading cannot hold
  // close() up: closing breaks the write.
  concurrency::Task<Reply> process(Request request, std::chrono::nanoseconds timeout = {});
  // Checks that the channel is open; sends nothing.
  concurrency::Task<void> interrupt(Request request);

  NotificationStream& notifications() { return *notifications_; }

  // Calls `handler` once when the peer ends the connection (end of stream or
  // a broken one), on the transport's thread; at once if it already has. Not
  // called for a close() of our own.
  void whenPeerGone(std::function<void()> handler);

private:
  using Future = ZVFoundation::AsyncFuture<DiscontiguousData>;
  struct Pending {
    Future::Promise promise;
    std::optional<BodyDestination> destination;
  };
  struct Claim;
  struct Waiting {
    std::unordered_map<std::uint64_t, Pending> promises;
    // The replies whose bodies the transport is receiving into their requests'
    // destinations (several at once when it delivers them later): out of
    // `promises`, so that nothing resolves them while the transport may still
    // write there.
    std::unordered_map<std::uint64_t, std::shared_ptr<Claim>> claimed;
    // Set once nothing more can arrive; later registrations fail with it.
    std::exception_ptr ended;
    bool peerGone = false;
    std::function<void()> peerGoneHandler;
  };

  void receive(TransportMedium::ReadResult result);
  std::optional<BodyDestination> place(const fuse_out_header& header);
  void failAll(std::exception_ptr error);
  // Writes outside the queue; a write failing because the channel ended
  // reports why it ended.
  concurrency::Task<void> write(const Request& request);

  ZVFoundation::AsyncTaskQueue queue_{ZVFoundation::AsyncTaskQueue::Mode::concurrent, true};
  State state_ = State::initialized; // read and written only by operations of queue_
  std::atomic<bool> closing_{false};  // for writes, which run outside the queue
  std::unique_ptr<TransportMedium> transportMedium_;
  ZVFoundation::Protected<Waiting> replyPromises_;
  std::shared_ptr<NotificationStream> notifications_;
};

} // namespace ZVChannel
