#pragma once

#include "xpc/Connection.h"
#include "xpc/PeerRequirement.h"

#include "Admission.h"
#include "EventQueue.h"
#include "LogThrottle.h"
#include "PacketSocket.h"
#include "ServiceDirectory.h"
#include "UniqueFd.h"
#include "WireFormat.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace xpc {

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
  enum class Kind { machClient, endpointClient, serviceClient, peer, machListener, anonymousListener, serviceListener };

  ConnectionImpl(Kind kind, Environment environment, std::string name);
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  static std::shared_ptr<ConnectionImpl> makeAnonymousListener(Environment environment);
  static std::shared_ptr<ConnectionImpl> makeServiceListener(detail::UniqueFd rendezvous);

  void setEventHandler(Connection::EventHandler handler);
  void activate();
  void cancel();
  void setRequirement(std::string_view text);
  Object endpoint();
  void send(const Object& message, Connection::ReplyHandler* replyHandler);

  Kind kind() const noexcept { return kind_; }
  // Peers get their credentials before they are handed out, and keep them.
  uid_t peerUser() const noexcept { return kind_ == Kind::peer ? peer_.uid : static_cast<uid_t>(-1); }
  gid_t peerGroup() const noexcept { return kind_ == Kind::peer ? peer_.gid : static_cast<gid_t>(-1); }
  PeerProcess peerProcess() const noexcept {
    if (kind_ != Kind::peer) return {};
    return PeerProcess{peer_.pid, peer_.uid, peer_.gid, peer_.pidfd.get()};
  }
  // For endpoint clients: where to hand our end over.
  void setEndpoint(const Object& endpoint) { endpoint_ = endpoint; }

private:
  enum class State { inactive, active, cancelling, ended };

  using Clock = std::chrono::steady_clock;

  struct Outgoing {
    detail::EncodedFrame frame;
    std::optional<Object> body; // keeps the borrowed descriptors open
  };

  bool isListener() const noexcept {
    return kind_ == Kind::machListener || kind_ == Kind::anonymousListener || kind_ == Kind::serviceListener;
  }
  bool isClient() const noexcept {
    return kind_ == Kind::machClient || kind_ == Kind::endpointClient || kind_ == Kind::serviceClient;
  }
  const Object& peerGoneError() const noexcept;

  // Opens the socket (clients connect with their first message) and starts watching it.
  void startLocked();
  // Opening the socket; false (with `error`) when the peer cannot be reached.
  bool open(std::string& error);
  bool openMachClient(std::string& error);
  bool openMachListener(std::string& error);

  void handleEvents(std::uint32_t events);
  void readMessages();
  void readRendezvous();
  void acceptPeers();
  void pauseAcceptingLocked(int error);
  void handleTimer();
  void armTimerLocked();
  void expire();
  void flushLocked();
  // Arms the resend of the first message after a refusal of its descriptors; false once
  // the listener had its time.
  bool resendLaterLocked();
  void rearmLocked();
  void spokeLocked();
  void leaveAdmissionLocked();
  void finishLocked(const Object& error);
  void post(std::function<void()> job);
  void deliver(detail::Frame frame);
  bool peerAllowed();
  void adoptPeer(detail::UniqueFd socket);
  void runHandler(const Connection::EventHandler& handler, const Object& event);

  const Kind kind_;
  const Environment environment_;
  const std::string name_;
  detail::EventQueue queue_;

  std::mutex mutex_;
  State state_ = State::inactive;
  detail::UniqueFd socket_;
  detail::UniqueFd endpointSocket_; // anonymous listeners: the end endpoints duplicate
  std::optional<Object> endpoint_;  // endpoint clients
  detail::ServiceDirectory directory_; // Mach listeners
  bool bound_ = false;                 // a Mach listener that bound its own socket
  // Who is at the other end, as the kernel recorded it at connect time.
  detail::PeerCredentials peer_;
  // Listeners: the peers that have not sent their first message yet. Peers: their listener's.
  std::shared_ptr<detail::Admission> admission_;
  bool admitted_ = false;      // peers on their listener's admission list
  bool awaitingFirst_ = false; // admitted peers that have not spoken yet
  // Listeners: deadlines of waiting peers, and the end of a pause in accepting.
  detail::UniqueFd timer_;
  std::uint64_t timerWatch_ = 0;
  bool acceptPaused_ = false;
  Clock::time_point resumeAt_{};
  Clock::duration backoff_{};
  detail::LogThrottle listenerLog_;
  std::uint64_t watch_ = 0;
  bool watching_ = false;
  std::uint32_t armedEvents_ = 0;
  detail::UniqueFd flushDeadline_; // a cancelled connection still flushing
  std::uint64_t flushWatch_ = 0;
  bool sendFailed_ = false;
  Connection::EventHandler handler_;
  std::optional<PeerRequirement> requirement_;
  std::uint64_t nextRequestId_ = 1;
  std::map<std::uint64_t, Connection::ReplyHandler> pendingReplies_;
  std::deque<Outgoing> outbox_;
  std::shared_ptr<ConnectionImpl> keepAlive_;
  // Whether descriptors the peer sends are taken in. A listener's peer is trusted with them
  // once it is known to be root or to satisfy the requirement: any other's would be closed
  // here, and such a close may wait on the peer's own file system for good. Guarded by
  // mutex_.
  bool takesDescriptors_ = true;
  // Clients: a message with descriptors the listener did not let through yet is sent again
  // for a while. Root's connection is trusted as soon as the listener takes it, a user's once
  // its first message was judged: a user's first message carries no descriptors.
  detail::UniqueFd resendTimer_;
  std::uint64_t resendWatch_ = 0;
  std::optional<Clock::time_point> resendUntil_;
  bool resendPending_ = false; // a writable socket is no reason to try before the timer

  // Touched only on the queue.
  bool delivering_ = true;
  bool verified_ = false;
};

} // namespace xpc
