#include "ConnectionImpl.h"

#include "xpc/EncodingError.h"
#include "xpc/ProcessPeerVerifier.h"

#include "Immortal.h"
#include "ObjectImpl.h"
#include "Reactor.h"
#include "ServiceLauncher.h"
#include "ServiceLifetime.h"
#include "WireFormatError.h"

#include "log/FatalError.h"
#include "log/Logger.h"

#include <fcntl.h>
#include <poll.h>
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
  static detail::Immortal<const oslog::Logger> instance(std::string(oslog::kSubsystem), "xpc-runtime");
  return instance.get();
}

constexpr int kPacketsPerWakeup = 64;
constexpr int kCancelGracePeriodSeconds = 2;

bool isServiceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() < 100;
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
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
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return {};
    ::fcntl(copy, F_SETFL, ::fcntl(copy, F_GETFL) | O_NONBLOCK);
    return detail::UniqueFd(copy);
  }
  return {};
}

bool pidfdAlive(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

} // namespace

ConnectionImpl::ConnectionImpl(Kind kind, Environment environment, std::string name)
    : kind_(kind), environment_(std::move(environment)), name_(std::move(name)) {}

ConnectionImpl::~ConnectionImpl() {
  if (watching_) detail::Reactor::shared().remove(watch_, socket_.get());
  if (!boundPath_.empty()) ::unlink(boundPath_.c_str());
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
  std::string error;
  if (!socket_ && !open(error)) {
    logger().error("Cannot connect{}{}: {}", name_.empty() ? "" : " to ", name_, error);
    finishLocked(Object::connectionInvalid());
    return;
  }
  if (!isListener()) detail::enableSenderCredentials(socket_.get(), requirement_.has_value());
  std::weak_ptr<ConnectionImpl> weak = keepAlive_;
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
  sockaddr_un address;
  if (!isServiceName(name_) || !fillAddress(environment_.machServiceDirectory / name_, address)) {
    error = "invalid Mach service name";
    return false;
  }
  detail::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) {
    error = std::strerror(errno);
    return false;
  }
  detail::enableSenderCredentials(socket.get(), false);
  // A busy server's backlog may be full for a moment: wait for room, but not for ever.
  timeval patience{5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  int connected;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    error = std::strerror(errno);
    return false;
  }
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
  const std::filesystem::path path = environment_.machServiceDirectory / name_;
  sockaddr_un address;
  if (!isServiceName(name_) || !fillAddress(path, address)) {
    error = "invalid Mach service name";
    return false;
  }
  if (detail::UniqueFd inherited = inheritedListener(path)) {
    socket_ = std::move(inherited);
    return true;
  }
  std::error_code ignored;
  if (std::filesystem::create_directories(environment_.machServiceDirectory, ignored)) {
    std::filesystem::permissions(environment_.machServiceDirectory, std::filesystem::perms(0755), ignored);
  }
  detail::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    error = std::strerror(errno);
    return false;
  }
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      error = std::strerror(errno);
      return false;
    }
    // A socket file left behind by a server that has gone may be replaced; a live one not.
    detail::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      error = "another server listens on it";
      return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || ::unlink(path.c_str()) != 0 ||
        ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = std::strerror(errno);
      return false;
    }
  }
  // Anyone may connect; the peer requirement decides who is served.
  ::chmod(path.c_str(), 0666);
  if (::listen(socket.get(), 128) != 0) {
    error = std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  boundPath_ = path;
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
  if (state_ == State::active && outbox_.size() == 1) flushLocked();
}

void ConnectionImpl::flushLocked() {
  while (!outbox_.empty() && (state_ == State::active || state_ == State::cancelling)) {
    int result = detail::sendPacket(socket_.get(), outbox_.front().frame);
    if (result == EAGAIN) {
      rearmLocked();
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

void ConnectionImpl::rearmLocked() {
  if (!watching_ || state_ == State::ended) return;
  std::uint32_t events = EPOLLIN;
  if (!outbox_.empty() || sendFailed_) events |= EPOLLOUT;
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
    detail::ReceiveResult result = detail::receivePacket(socket_.get());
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
    auto sender = std::make_shared<Sender>(Sender{packet.credentials, std::move(packet.senderPidfd)});
    try {
      if (packet.truncated) throw detail::WireFormatError("Frame too large or with too many descriptors");
      detail::Frame frame = detail::decodeFrame(packet.bytes, std::move(packet.fds));
      if (frame.kind == detail::FrameKind::connect) throw detail::WireFormatError("Unexpected connect frame");
      if (frame.kind == detail::FrameKind::refused) {
        // The peer judged us; what it sent before still arrives first.
        finishLocked(Object::peerCodeSigningRequirement());
        return;
      }
      // Claimed under the lock, so frames keep their order even when another I/O thread
      // reads the next one meanwhile.
      std::function<void()> job = [self = shared_from_this(), frame = std::move(frame), sender] {
        self->deliver(frame, sender);
      };
      if (!queue_.claim(job)) continue;
      lock.unlock();
      job();
      job = nullptr;
      queue_.release();
    } catch (const detail::WireFormatError& error) {
      logger().error("Dropping connection from pid {}: malformed message: {}",
                     sender->credentials ? sender->credentials->pid : -1, error.what());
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
      detail::UniqueFd socket = std::move(frame.body->impl()->fd);
      if (!isPacketSocket(socket.get())) throw detail::WireFormatError("Handed-over descriptor is not a packet socket");
      lock.unlock();
      adoptPeer(std::move(socket));
    } catch (const detail::WireFormatError& error) {
      logger().error("Ignoring malformed connection request: {}", error.what());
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
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) logger().error("Cannot accept a connection: {}", std::strerror(errno));
      return;
    }
    adoptPeer(detail::UniqueFd(fd));
  }
}

void ConnectionImpl::adoptPeer(detail::UniqueFd socket) {
  auto peer = std::make_shared<ConnectionImpl>(Kind::peer, environment_, name_);
  {
    std::lock_guard lock(mutex_);
    peer->requirement_ = requirement_;
  }
  // Credentials must be on before the peer's first datagram is read.
  detail::enableSenderCredentials(socket.get(), peer->requirement_.has_value());
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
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

void ConnectionImpl::deliver(detail::Frame frame, std::shared_ptr<Sender> sender) {
  if (!delivering_) return;
  if (requirement_ && !senderAllowed(*sender)) return;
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

bool ConnectionImpl::senderAllowed(const Sender& sender) {
  if (sender.credentials && sender.credentials->pid == verifiedPid_ && verifiedPidfd_ &&
      pidfdAlive(verifiedPidfd_.get())) {
    return true;
  }
  PeerVerdict verdict;
  pid_t pid = sender.credentials ? sender.credentials->pid : -1;
  if (!sender.credentials) {
    verdict.reason = "sender credentials missing";
  } else {
    PeerProcess process{pid, sender.credentials->uid, sender.credentials->gid, sender.pidfd.get()};
    std::shared_ptr<const PeerVerifier> verifier = environment_.peerVerifier;
    if (!verifier) {
      static detail::Immortal<std::shared_ptr<const PeerVerifier>> fallback(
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
  if (verdict.identity && sender.pidfd) {
    verifiedPid_ = pid;
    verifiedPidfd_.reset(::fcntl(sender.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    return true;
  }
  if (verdict.identity) verdict.reason = "sender process not pinned";
  logger().error("Refused peer pid {} ({}): {}", pid, verdict.executable.empty() ? "unknown executable" : verdict.executable,
                 verdict.reason);
  delivering_ = false;
  std::lock_guard lock(mutex_);
  if (state_ == State::active || state_ == State::cancelling) {
    detail::EncodedFrame refused = detail::encodeFrame(detail::FrameKind::refused, 0, nullptr);
    detail::sendPacket(socket_.get(), refused);
  }
  outbox_.clear();
  finishLocked(Object::peerCodeSigningRequirement());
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
  // Every use of the socket checks the state under the lock first, so it may go now. A
  // close (not a shutdown) leaves a listening socket shared with its launcher working.
  socket_.reset();
  endpointSocket_.reset();
  if (!boundPath_.empty()) {
    ::unlink(boundPath_.c_str());
    boundPath_.clear();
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
