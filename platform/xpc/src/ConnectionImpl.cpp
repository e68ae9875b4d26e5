#include "ConnectionImpl.h"

#include "DescriptorCloser.h"

#include "xpc/EncodingError.h"
#include "xpc/ProcessPeerVerifier.h"

#include "support/Immortal.h"
#include "UserLogThrottle.h"
#include "ObjectImpl.h"
#include "Reactor.h"
#include "ServiceLauncher.h"
#include "ServiceLifetime.h"
#include "WireFormatError.h"

#include "log/FatalError.h"
#include "log/Logger.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace xpc {

namespace {

const oslog::Logger& logger() {
  static support::Immortal<const oslog::Logger> instance(std::string(oslog::kSubsystem), "xpc-runtime");
  return instance.get();
}

constexpr int kPacketsPerWakeup = 64;
constexpr int kCancelGracePeriodSeconds = 2;
// How long a client sends a message with descriptors again while the listener has not let
// them through yet, and how often.
constexpr auto kDescriptorPatience = std::chrono::seconds(30); // a service started on demand
constexpr auto kDescriptorRetry = std::chrono::milliseconds(5);

bool isServiceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() < 100;
}

bool isPacketSocket(int fd) {
  int type = 0, domain = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return false;
  size = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

// A socket handed over by socket activation for `path`, if there is one.
detail::UniqueFd inheritedListener(const std::filesystem::path& path) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  if (!pidText || !countText || std::atol(pidText) != static_cast<long>(::getpid())) return {};
  long count = std::atol(countText);
  for (int fd = 3; fd < 3 + count && fd < 3 + 64; ++fd) {
    sockaddr_un address{};
    socklen_t size = sizeof address;
    int listening = 0;
    socklen_t flagSize = sizeof listening;
    if (!isPacketSocket(fd) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagSize) != 0 || !listening) {
      continue;
    }
    if (size <= offsetof(sockaddr_un, sun_path) || path.native() != address.sun_path) continue;
    // Our children must not inherit the listening socket: it stays open (a listener made
    // again for the name adopts it again) but closes on exec.
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return {};
    ::fcntl(copy, F_SETFL, ::fcntl(copy, F_GETFL) | O_NONBLOCK);
    return detail::UniqueFd(copy);
  }
  return {};
}

itimerspec at(std::chrono::steady_clock::time_point when) {
  // steady_clock is CLOCK_MONOTONIC.
  auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  itimerspec value{};
  value.it_value.tv_sec = static_cast<time_t>(seconds.count());
  value.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  if (value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0) value.it_value.tv_nsec = 1;
  return value;
}

// How often one user's connections that were turned away or closed unheard are logged.
constexpr auto kConnectionLogInterval = std::chrono::seconds(10);

// What of a peer's executable path a log line carries.
constexpr std::size_t kLoggedPathLength = 256;

std::string heldBack(std::uint64_t count) {
  return count == 0 ? std::string() : " (" + std::to_string(count) + " more like it not logged)";
}

} // namespace

ConnectionImpl::ConnectionImpl(Kind kind, Environment environment, std::string name)
    : kind_(kind), environment_(std::move(environment)), name_(std::move(name)) {}

ConnectionImpl::~ConnectionImpl() {
  if (watching_) detail::Reactor::shared().remove(watch_, socket_.get());
  if (timer_) detail::Reactor::shared().remove(timerWatch_, timer_.get());
  if (bound_) directory_.remove(name_);
  if (resendTimer_) detail::Reactor::shared().remove(resendWatch_, resendTimer_.get());
  if (admitted_) admission_->leave(this);
  detail::closeConnectionSocket(std::move(socket_), takesDescriptors_);
  // A connection dropped before it ever ran still answers every reply handler once.
  for (auto& [id, handler] : pendingReplies_) handler(Object::connectionInvalid());
}

std::shared_ptr<ConnectionImpl> ConnectionImpl::makeAnonymousListener(Environment environment) {
  auto impl = std::make_shared<ConnectionImpl>(Kind::anonymousListener, std::move(environment), std::string());
  auto [receiving, sending] = detail::makePacketSocketPair();
  impl->socket_ = std::move(receiving);
  impl->endpointSocket_ = std::move(sending);
  return impl;
}

std::shared_ptr<ConnectionImpl> ConnectionImpl::makeServiceListener(detail::UniqueFd rendezvous) {
  auto impl = std::make_shared<ConnectionImpl>(Kind::serviceListener, Environment::current(), std::string());
  impl->socket_ = std::move(rendezvous);
  return impl;
}

const Object& ConnectionImpl::peerGoneError() const noexcept {
  // A named service may come back; other peers are gone for good.
  if (kind_ == Kind::machClient || kind_ == Kind::serviceClient) return Object::connectionInterrupted();
  return Object::connectionInvalid();
}

void ConnectionImpl::setEventHandler(Connection::EventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ConnectionImpl::setRequirement(std::string_view text) {
  PeerRequirement requirement = PeerRequirement::parse(text);
  std::lock_guard lock(mutex_);
  requirement_ = std::move(requirement);
}

Object ConnectionImpl::endpoint() {
  std::lock_guard lock(mutex_);
  if (kind_ != Kind::anonymousListener) throw Error("Only anonymous listeners have endpoints");
  auto impl = std::make_shared<ObjectImpl>(Type::endpoint);
  if (endpointSocket_) impl->fd.reset(::fcntl(endpointSocket_.get(), F_DUPFD_CLOEXEC, 0));
  if (!impl->fd) {
    // A listener that has ended still gives an endpoint; connecting through it fails.
    auto [dead, unused] = detail::makePacketSocketPair();
    impl->fd = std::move(dead);
  }
  return Object(std::move(impl));
}

void ConnectionImpl::activate() {
  std::unique_lock lock(mutex_);
  if (state_ != State::inactive) return;
  state_ = State::active;
  keepAlive_ = shared_from_this();
  // A client connects with its first message: servers give a connection that says nothing
  // only a short while.
  if (isClient() && outbox_.empty()) return;
  startLocked();
}

void ConnectionImpl::startLocked() {
  std::string error;
  if (!socket_ && !open(error)) {
    logger().error("Cannot connect{}{}: {}", name_.empty() ? "" : " to ", name_, error);
    finishLocked(Object::connectionInvalid());
    return;
  }
  if (isClient()) peer_ = detail::peerCredentials(socket_.get());
  std::weak_ptr<ConnectionImpl> weak = keepAlive_;
  if (isListener()) {
    admission_ = std::make_shared<detail::Admission>();
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_) {
      logger().error("Cannot start a listener: {}", std::strerror(errno));
      finishLocked(Object::connectionInvalid());
      return;
    }
    timerWatch_ = detail::Reactor::shared().add(timer_.get(), [weak](std::uint32_t) {
      if (auto self = weak.lock()) self->handleTimer();
    });
    detail::Reactor::shared().arm(timerWatch_, timer_.get(), EPOLLIN);
  }
  watch_ = detail::Reactor::shared().add(socket_.get(), [weak](std::uint32_t events) {
    if (auto self = weak.lock()) self->handleEvents(events);
  });
  watching_ = true;
  rearmLocked();
}

bool ConnectionImpl::open(std::string& error) {
  switch (kind_) {
  case Kind::machClient: return openMachClient(error);
  case Kind::machListener: return openMachListener(error);
  case Kind::serviceClient:
    socket_ = detail::ServiceLauncher::shared().connect(name_, environment_, error);
    return static_cast<bool>(socket_);
  case Kind::endpointClient: {
    if (!endpoint_ || endpoint_->type() != Type::endpoint) {
      error = "not an endpoint";
      return false;
    }
    auto [ours, theirs] = detail::makePacketSocketPair();
    auto impl = std::make_shared<ObjectImpl>(Type::fd);
    impl->fd = std::move(theirs);
    Object body(std::move(impl));
    detail::EncodedFrame frame = detail::encodeFrame(detail::FrameKind::connect, 0, &body);
    int result = detail::sendPacket(endpoint_->impl()->fd.get(), frame);
    if (result != 0) {
      error = std::string("the listener cannot be reached: ") + std::strerror(result);
      return false;
    }
    socket_ = std::move(ours);
    return true;
  }
  default: error = "no socket"; return false;
  }
}

bool ConnectionImpl::openMachClient(std::string& error) {
  if (!isServiceName(name_)) {
    error = "invalid Mach service name";
    return false;
  }
  // Only a socket the service owner put in a directory nobody else can write is believed.
  detail::ServiceDirectory directory = detail::ServiceDirectory::open(
      environment_.machServiceDirectory, environment_.machServiceOwner, false, error);
  if (!directory) return false;
  detail::UniqueFd socket = directory.connect(name_, error);
  if (!socket) return false;
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
  ucred server{};
  socklen_t size = sizeof server;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 ||
      server.uid != environment_.machServiceOwner) {
    error = "the server runs as uid " + std::to_string(server.uid) + ", not as uid " +
            std::to_string(environment_.machServiceOwner);
    return false;
  }
  socket_ = std::move(socket);
  return true;
}

bool ConnectionImpl::openMachListener(std::string& error) {
  if (!isServiceName(name_)) {
    error = "invalid Mach service name";
    return false;
  }
  directory_ = detail::ServiceDirectory::open(environment_.machServiceDirectory, environment_.machServiceOwner, true,
                                              error);
  if (!directory_) return false;
  if (detail::UniqueFd inherited = inheritedListener(environment_.machServiceDirectory / name_)) {
    socket_ = std::move(inherited);
    // Every connection made through it from now on starts refusing descriptors.
    detail::letPeerSendDescriptors(socket_.get(), false);
    return true;
  }
  detail::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    error = std::strerror(errno);
    return false;
  }
  // Before anyone can connect: every connection starts refusing descriptors (adoptPeer).
  detail::letPeerSendDescriptors(socket.get(), false);
  if (!directory_.bind(socket.get(), name_, error)) return false;
  if (::listen(socket.get(), 128) != 0) {
    error = std::strerror(errno);
    directory_.remove(name_);
    return false;
  }
  bound_ = true;
  socket_ = std::move(socket);
  return true;
}

void ConnectionImpl::cancel() {
  std::lock_guard lock(mutex_);
  if (state_ == State::inactive) {
    state_ = State::active;
    finishLocked(Object::connectionInvalid());
  } else if (state_ == State::active) {
    state_ = State::cancelling;
    if (outbox_.empty()) {
      finishLocked(Object::connectionInvalid());
      return;
    }
    // A peer that stops reading must not keep a cancelled connection (and its descriptor)
    // for ever: what it has not taken within the grace period is dropped.
    flushDeadline_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    itimerspec grace{};
    grace.it_value.tv_sec = kCancelGracePeriodSeconds;
    if (!flushDeadline_ || ::timerfd_settime(flushDeadline_.get(), 0, &grace, nullptr) != 0) {
      finishLocked(Object::connectionInvalid());
      return;
    }
    std::weak_ptr<ConnectionImpl> weak = keepAlive_;
    flushWatch_ = detail::Reactor::shared().add(flushDeadline_.get(), [weak](std::uint32_t) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        if (self->state_ == State::cancelling) {
          logger().error("Dropping {} unsent message(s) of a cancelled connection", self->outbox_.size());
          self->finishLocked(Object::connectionInvalid());
        }
      }
    });
    detail::Reactor::shared().arm(flushWatch_, flushDeadline_.get(), EPOLLIN);
  }
}

void ConnectionImpl::send(const Object& message, Connection::ReplyHandler* replyHandler) {
  if (message.type() != Type::dictionary) throw EncodingError("Messages must be dictionaries");
  if (isListener()) throw Error("Cannot send on a listener");
  const auto& impl = message.impl();
  detail::FrameKind kind = detail::FrameKind::message;
  std::uint64_t id = 0;
  if (impl->replyTo) {
    kind = detail::FrameKind::reply;
    id = *impl->replyTo;
  } else if (replyHandler) {
    kind = detail::FrameKind::request;
  }
  std::unique_lock lock(mutex_);
  if (kind == detail::FrameKind::request) id = nextRequestId_++;
  Outgoing outgoing{detail::encodeFrame(kind, id, &message), message};
  if (state_ == State::cancelling || state_ == State::ended) {
    if (replyHandler) {
      post([handler = std::move(*replyHandler)] { handler(Object::connectionInvalid()); });
    }
    return;
  }
  if (replyHandler) pendingReplies_.emplace(id, std::move(*replyHandler));
  if (sendFailed_) return; // ending: the handler hears of it then
  outbox_.push_back(std::move(outgoing));
  if (state_ != State::active) return;
  if (!watching_) {
    startLocked(); // a client's first message: connect now
    if (state_ == State::active && watching_) flushLocked();
  } else if (outbox_.size() == 1) {
    flushLocked();
  }
}

void ConnectionImpl::flushLocked() {
  while (!outbox_.empty() && (state_ == State::active || state_ == State::cancelling)) {
    int result = detail::sendPacket(socket_.get(), outbox_.front().frame);
    if (result == EAGAIN) {
      rearmLocked();
      return;
    }
    if (result == EPERM && isClient() && !outbox_.front().frame.fds.empty() && resendLaterLocked()) {
      rearmLocked(); // the timer says when to try again, not a writable socket
      return;
    }
    if (result != 0) {
      // The peer has gone or refused us: read what it said last before ending, so a
      // refusal is not mistaken for a plain hang-up.
      sendFailed_ = true;
      outbox_.clear();
      rearmLocked();
      return;
    }
    outbox_.pop_front();
  }
  if (state_ == State::cancelling && outbox_.empty()) finishLocked(Object::connectionInvalid());
}

bool ConnectionImpl::resendLaterLocked() {
  const Clock::time_point now = Clock::now();
  if (!resendUntil_) resendUntil_ = now + kDescriptorPatience;
  if (now >= *resendUntil_) return false;
  if (!resendTimer_) {
    resendTimer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!resendTimer_) return false;
    std::weak_ptr<ConnectionImpl> weak = keepAlive_;
    resendWatch_ = detail::Reactor::shared().add(resendTimer_.get(), [weak](std::uint32_t) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex_);
      if (!self->resendTimer_) return;
      std::uint64_t expirations;
      [[maybe_unused]] ssize_t ignored = ::read(self->resendTimer_.get(), &expirations, sizeof expirations);
      self->resendPending_ = false;
      self->flushLocked();
      self->rearmLocked();
    });
    detail::Reactor::shared().arm(resendWatch_, resendTimer_.get(), EPOLLIN);
  }
  itimerspec soon{};
  soon.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(kDescriptorRetry).count();
  resendPending_ = ::timerfd_settime(resendTimer_.get(), 0, &soon, nullptr) == 0;
  return resendPending_;
}

void ConnectionImpl::rearmLocked() {
  if (!watching_ || state_ == State::ended) return;
  std::uint32_t events = acceptPaused_ ? 0u : static_cast<std::uint32_t>(EPOLLIN);
  if ((!outbox_.empty() && !resendPending_) || sendFailed_) events |= EPOLLOUT;
  if (events == armedEvents_) return;
  armedEvents_ = events;
  detail::Reactor::shared().arm(watch_, socket_.get(), events);
}

void ConnectionImpl::handleEvents(std::uint32_t events) {
  if (events & EPOLLOUT) {
    std::lock_guard lock(mutex_);
    flushLocked();
  }
  switch (kind_) {
  case Kind::machListener: acceptPeers(); break;
  case Kind::anonymousListener:
  case Kind::serviceListener: readRendezvous(); break;
  default: readMessages(); break;
  }
  std::lock_guard lock(mutex_);
  rearmLocked();
}

void ConnectionImpl::readMessages() {
  for (int i = 0; i < kPacketsPerWakeup; ++i) {
    std::unique_lock lock(mutex_);
    if (state_ == State::ended) return;
    // One frame per wake-up: the watch is level-triggered, so a further frame wakes us again
    // at once, and a ping-pong is spared a read that would only say "nothing more". Draining
    // goes on after a failed write, to find what the peer said last.
    if (i > 0 && !sendFailed_) return;
    detail::ReceiveResult result = detail::receivePacket(socket_.get(), takesDescriptors_);
    if (result.status == detail::IoStatus::wouldBlock) {
      // Everything the peer sent before our write failed has been read now.
      if (sendFailed_) finishLocked(state_ == State::cancelling ? Object::connectionInvalid() : peerGoneError());
      return;
    }
    if (result.status != detail::IoStatus::done) {
      finishLocked(peerGoneError());
      return;
    }
    detail::ReceivedPacket& packet = result.packet;
    try {
      if (packet.truncated) {
        throw detail::WireFormatError(takesDescriptors_ ? "Frame too large or with too many descriptors"
                                                        : "Descriptors from a peer not trusted with them");
      }
      detail::Frame frame = detail::decodeFrame(packet.bytes, std::move(packet.fds));
      if (frame.kind == detail::FrameKind::connect) throw detail::WireFormatError("Unexpected connect frame");
      if (frame.kind == detail::FrameKind::refused) {
        // The peer judged us; what it sent before still arrives first.
        finishLocked(Object::peerCodeSigningRequirement());
        return;
      }
      spokeLocked();
      // Claimed under the lock, so frames keep their order even when another I/O thread
      // reads the next one meanwhile.
      std::function<void()> job = [self = shared_from_this(), frame = std::move(frame)] { self->deliver(frame); };
      if (!queue_.claim(job)) continue;
      lock.unlock();
      job();
      job = nullptr;
      queue_.release();
    } catch (const detail::WireFormatError& error) {
      // Anyone may connect and send nonsense, over and over: one line per user and interval.
      static support::Immortal<detail::UserLogThrottle> malformed;
      if (auto held = malformed.get().admit(peer_.uid, kConnectionLogInterval)) {
        logger().error("Dropping connection from pid {} (uid {}): malformed message: {}{}", peer_.pid, peer_.uid,
                       error.what(), heldBack(*held));
      }
      finishLocked(Object::connectionInvalid());
      return;
    }
  }
}

void ConnectionImpl::readRendezvous() {
  for (int i = 0; i < kPacketsPerWakeup; ++i) {
    std::unique_lock lock(mutex_);
    if (state_ == State::ended) return;
    detail::ReceiveResult result = detail::receivePacket(socket_.get());
    if (result.status == detail::IoStatus::wouldBlock) return;
    if (result.status != detail::IoStatus::done) {
      if (kind_ == Kind::serviceListener) {
        finishLocked(Object::connectionInvalid());
        lock.unlock();
        detail::noteHostGone();
        return;
      }
      finishLocked(Object::connectionInvalid());
      return;
    }
    // A bad hand-over costs only that connection: anyone holding an endpoint can send one.
    try {
      if (result.packet.truncated) throw detail::WireFormatError("Frame too large or with too many descriptors");
      detail::Frame frame = detail::decodeFrame(result.packet.bytes, std::move(result.packet.fds));
      if (frame.kind != detail::FrameKind::connect) throw detail::WireFormatError("Expected a connect frame");
      if (!isPacketSocket(frame.body->impl()->fd.get())) {
        throw detail::WireFormatError("Handed-over descriptor is not a packet socket");
      }
      // A connected AF_UNIX socket: closing it never waits.
      detail::UniqueFd socket = std::move(frame.body->impl()->fd);
      lock.unlock();
      adoptPeer(std::move(socket));
    } catch (const detail::WireFormatError& error) {
      if (auto held = listenerLog_.admit()) {
        logger().error("Ignoring malformed connection request: {}{}", error.what(), heldBack(*held));
      }
    }
  }
}

void ConnectionImpl::acceptPeers() {
  for (int i = 0; i < kPacketsPerWakeup; ++i) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::ended) return;
      fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd < 0) {
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Out of descriptors or memory (or worse): retrying at once would only spin.
      std::lock_guard lock(mutex_);
      pauseAcceptingLocked(error);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      backoff_ = {};
    }
    adoptPeer(detail::UniqueFd(fd));
  }
}

void ConnectionImpl::pauseAcceptingLocked(int error) {
  if (state_ == State::ended) return;
  constexpr auto kFirstPause = std::chrono::milliseconds(100);
  constexpr auto kLongestPause = std::chrono::seconds(2);
  backoff_ = backoff_ == Clock::duration{} ? Clock::duration(kFirstPause)
                                           : std::min<Clock::duration>(backoff_ * 2, kLongestPause);
  acceptPaused_ = true;
  resumeAt_ = Clock::now() + backoff_;
  rearmLocked();
  armTimerLocked();
  if (auto held = listenerLog_.admit()) {
    logger().error("Cannot accept a connection{}{}: {}; pausing for {} ms{}", name_.empty() ? "" : " on ", name_,
                   std::strerror(error), std::chrono::duration_cast<std::chrono::milliseconds>(backoff_).count(),
                   heldBack(*held));
  }
}

void ConnectionImpl::handleTimer() {
  std::uint64_t expirations;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::ended || !timer_) return;
    [[maybe_unused]] ssize_t ignored = ::read(timer_.get(), &expirations, sizeof expirations);
  }
  for (const auto& peer : admission_->takeOverdue()) peer->expire();
  std::lock_guard lock(mutex_);
  if (state_ == State::ended) return;
  if (acceptPaused_ && Clock::now() >= resumeAt_) {
    acceptPaused_ = false;
    rearmLocked();
  }
  armTimerLocked();
}

void ConnectionImpl::armTimerLocked() {
  if (!timer_ || state_ == State::ended) return;
  std::optional<Clock::time_point> next = admission_->nextDeadline();
  if (acceptPaused_ && (!next || resumeAt_ < *next)) next = resumeAt_;
  itimerspec value{};
  if (next) value = at(*next);
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &value, nullptr);
}

void ConnectionImpl::expire() {
  std::lock_guard lock(mutex_);
  if (state_ == State::ended || !awaitingFirst_) return;
  static support::Immortal<detail::UserLogThrottle> silentPeers;
  if (auto held = silentPeers.get().admit(peer_.uid, kConnectionLogInterval)) {
    logger().error("Closing connection from pid {} (uid {}): nothing sent within {} s{}", peer_.pid, peer_.uid,
                   std::chrono::duration_cast<std::chrono::seconds>(detail::Admission::kFirstMessageDeadline).count(),
                   heldBack(*held));
  }
  if (state_ == State::inactive) state_ = State::active;
  finishLocked(Object::connectionInvalid());
}

void ConnectionImpl::spokeLocked() {
  if (!awaitingFirst_) return;
  awaitingFirst_ = false;
  admission_->spoke(this);
}

void ConnectionImpl::leaveAdmissionLocked() {
  if (!admitted_) return;
  admitted_ = false;
  awaitingFirst_ = false;
  admission_->leave(this);
}

namespace {

// A connection turned away unread. What it queued goes with the socket without being taken
// in; if that may include descriptors, their release is left to the closing thread.
void closeRefused(detail::UniqueFd socket) {
  if (detail::peerMayHaveSentDescriptors(socket.get())) detail::closeConnectionSocket(std::move(socket), false);
}

} // namespace

void ConnectionImpl::adoptPeer(detail::UniqueFd socket) {
  // A peer that has gone without a word (left in the backlog, say) takes no place among
  // those awaited.
  pollfd state{socket.get(), POLLRDHUP, 0};
  int queued = 0;
  if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) != 0 &&
      ::ioctl(socket.get(), SIOCINQ, &queued) == 0 && queued == 0) {
    return;
  }
  auto peer = std::make_shared<ConnectionImpl>(Kind::peer, environment_, name_);
  detail::PeerCredentials credentials = detail::peerCredentials(socket.get());
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::ended) {
      closeRefused(std::move(socket));
      return;
    }
    auto refusal = credentials.pid <= 0 ? detail::Admission::Refusal::listenerFull
                                        : admission_->admit(peer.get(), credentials.uid, peer);
    if (refusal != detail::Admission::Refusal::none) {
      // Per user: one user's flood holds back only their own lines.
      static support::Immortal<detail::UserLogThrottle> refusedConnections;
      if (auto held = refusedConnections.get().admit(credentials.uid, kConnectionLogInterval)) {
        logger().error("Refusing a connection from pid {} (uid {}): {}{}", credentials.pid, credentials.uid,
                       refusal == detail::Admission::Refusal::userFull ? "too many connections of this user"
                                                                        : "too many connections",
                       heldBack(*held));
      }
      closeRefused(std::move(socket));
      return;
    }
    peer->requirement_ = requirement_;
    peer->admission_ = admission_;
    peer->admitted_ = true;
    peer->awaitingFirst_ = true;
    armTimerLocked();
  }
  peer->peer_ = std::move(credentials);
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
  if (kind_ == Kind::machListener) {
    // Anyone may connect here. Root may do anything to us anyway; anyone else hands over
    // descriptors only once its first message showed it satisfies the requirement (deliver).
    // Said of this socket too: one that connected before the listener refused descriptors.
    peer->takesDescriptors_ = peer->peer_.uid == 0;
    detail::letPeerSendDescriptors(socket.get(), peer->takesDescriptors_);
  }
  peer->socket_ = std::move(socket);
  queue_.runOrPost([self = shared_from_this(), peer] {
    if (!self->delivering_) return;
    Connection::EventHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->handler_;
    }
    if (handler) self->runHandler(handler, Object::connection(Connection(peer)));
  });
}

void ConnectionImpl::deliver(detail::Frame frame) {
  if (!delivering_) return;
  if (requirement_ && !verified_) {
    if (!peerAllowed()) return;
    verified_ = true;
    std::lock_guard lock(mutex_);
    if (!takesDescriptors_ && socket_ && state_ != State::ended) {
      takesDescriptors_ = true;
      detail::letPeerSendDescriptors(socket_.get(), true);
    }
  }
  Object body = *frame.body;
  body.impl()->remote = shared_from_this();
  if (frame.kind == detail::FrameKind::reply) {
    Connection::ReplyHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto found = pendingReplies_.find(frame.id);
      if (found == pendingReplies_.end()) return; // nobody asked, or it was answered already
      handler = std::move(found->second);
      pendingReplies_.erase(found);
    }
    runHandler(handler, body);
    return;
  }
  if (frame.kind == detail::FrameKind::request) body.impl()->awaitingReply = frame.id;
  Connection::EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) runHandler(handler, body);
}

bool ConnectionImpl::peerAllowed() {
  PeerVerdict verdict;
  if (peer_.pid <= 0) {
    verdict.reason = "peer credentials missing";
  } else {
    PeerProcess process{peer_.pid, peer_.uid, peer_.gid, peer_.pidfd.get()};
    std::shared_ptr<const PeerVerifier> verifier = environment_.peerVerifier;
    if (!verifier) {
      static support::Immortal<std::shared_ptr<const PeerVerifier>> fallback(
          std::make_shared<const ProcessPeerVerifier>());
      verifier = fallback.get();
    }
    verdict = verifier->identify(process);
    if (verdict.identity && !requirement_->isSatisfiedBy(*verdict.identity)) {
      verdict.reason = "identity " + verdict.identity->teamIdentifier + "/" + verdict.identity->signingIdentifier +
                       " does not satisfy the requirement";
      verdict.identity.reset();
    }
  }
  if (verdict.identity) return true;
  // One line per user and interval: each refusal costs its peer no more than a connection,
  // and a flood of them must not push the log's history out.
  static support::Immortal<detail::UserLogThrottle> refusals;
  if (auto held = refusals.get().admit(peer_.uid, environment_.refusalLogInterval)) {
    std::string executable = verdict.executable.empty() ? "unknown executable" : verdict.executable;
    if (executable.size() > kLoggedPathLength) executable = executable.substr(0, kLoggedPathLength) + "...";
    logger().error("{} peer pid {} (uid {}, {}): {}{}", verdict.failedHere ? "Cannot judge" : "Refused", peer_.pid,
                   peer_.uid, executable, verdict.reason, heldBack(*held));
  }
  delivering_ = false;
  std::lock_guard lock(mutex_);
  // A peer we could not judge is not told it is untrusted: its connection just ends, and
  // the reason stays in our log.
  if (!verdict.failedHere && (state_ == State::active || state_ == State::cancelling)) {
    detail::EncodedFrame refused = detail::encodeFrame(detail::FrameKind::refused, 0, nullptr);
    detail::sendPacket(socket_.get(), refused);
  }
  outbox_.clear();
  finishLocked(verdict.failedHere ? Object::connectionInterrupted() : Object::peerCodeSigningRequirement());
  return false;
}

void ConnectionImpl::finishLocked(const Object& error) {
  if (state_ == State::ended) return;
  state_ = State::ended;
  if (watching_) {
    detail::Reactor::shared().remove(watch_, socket_.get());
    watching_ = false;
  }
  if (flushDeadline_) {
    detail::Reactor::shared().remove(flushWatch_, flushDeadline_.get());
    flushDeadline_.reset();
  }
  if (timer_) {
    detail::Reactor::shared().remove(timerWatch_, timer_.get());
    timer_.reset();
  }
  if (resendTimer_) {
    detail::Reactor::shared().remove(resendWatch_, resendTimer_.get());
    resendTimer_.reset();
  }
  leaveAdmissionLocked();
  // Every use of the socket checks the state under the lock first, so it may go now; off
  // this thread, since what a peer left queued in it is released with it.
  detail::closeConnectionSocket(std::move(socket_), takesDescriptors_);
  detail::closeConnectionSocket(std::move(endpointSocket_));
  if (bound_) {
    directory_.remove(name_);
    bound_ = false;
  }
  outbox_.clear();
  post([self = shared_from_this(), error] {
    self->delivering_ = false;
    std::map<std::uint64_t, Connection::ReplyHandler> pending;
    Connection::EventHandler handler;
    std::shared_ptr<ConnectionImpl> keepAlive;
    {
      std::lock_guard lock(self->mutex_);
      pending.swap(self->pendingReplies_);
      handler = std::move(self->handler_);
      self->handler_ = nullptr;
      keepAlive = std::move(self->keepAlive_);
    }
    for (auto& [id, reply] : pending) self->runHandler(reply, error);
    if (handler) self->runHandler(handler, error);
  });
}

void ConnectionImpl::post(std::function<void()> job) { queue_.post(std::move(job)); }

void ConnectionImpl::runHandler(const Connection::EventHandler& handler, const Object& event) {
  try {
    handler(event);
  } catch (const std::exception& error) {
    logger().error("XPC handler threw: {}", error.what());
    fatalError("Uncaught exception in an XPC handler");
  }
}

} // namespace xpc
