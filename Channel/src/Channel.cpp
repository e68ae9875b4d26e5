#include "ZVChannel/Channel.h"

#include "ZVChannel/fuse_wire.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace ZVChannel {

namespace {

// A FUSE reply error as the POSIX error it names; numbers that name no error
// (INT32_MIN has no negation) become ENXIO.
std::exception_ptr replyError(std::int32_t error) {
  int code = ENXIO;
  if (error != INT32_MIN && error < 0 && ::strerrordesc_np(-error) != nullptr) code = -error;
  return std::make_exception_ptr(std::system_error(code, std::generic_category()));
}

} // namespace

// A waiting reply taken out of the table because its body goes straight into
// the request's destination. Shared by the table and the transport filling the
// bytes (then by the delivered body), so that a failure of the channel never
// resolves it while the transport may still write there: whoever lets go last
// resolves it, unless the reply arrived whole.
struct Channel::Claim {
  std::uint64_t unique = 0;
  std::optional<Future::Promise> promise;
  std::shared_ptr<const void> owner;
  std::exception_ptr ended; // why the channel ended, set under the table's lock
  ~Claim() {
    if (!promise) return;
    // Let go of the bytes before the request ends: its owner may reuse them.
    owner.reset();
    promise->resolveThrowing(ended ? ended : std::make_exception_ptr(std::system_error(ENOTCONN, std::generic_category())));
  }
};

std::shared_ptr<Channel> Channel::make(std::unique_ptr<TransportMedium> transportMedium) {
  return std::make_shared<Channel>(Private{}, std::move(transportMedium));
}

Channel::Channel(Private, std::unique_ptr<TransportMedium> transportMedium)
    : transportMedium_(std::move(transportMedium)), replyPromises_(Waiting{}),
      notifications_(std::make_shared<NotificationStream>(kNotificationCapacity, kNotificationByteCapacity)) {}

Channel::~Channel() {
  failAll(std::make_exception_ptr(Error(Error::Code::closed)));
  notifications_->finish();
}

concurrency::Task<void> Channel::open() {
  std::weak_ptr<Channel> weak = weak_from_this();
  auto body = [this, weak]() -> concurrency::Task<void> {
    if (state_ != State::initialized) throw Error(Error::Code::unexpectedState);
    state_ = State::open;
    try {
      transportMedium_->activate(
          [weak](TransportMedium::ReadResult result) {
            if (auto self = weak.lock()) self->receive(std::move(result));
          },
          [weak](const fuse_out_header& header) -> std::optional<BodyDestination> {
            if (auto self = weak.lock()) return self->place(header);
            return std::nullopt;
          });
    } catch (...) {
      // Nobody reads: no request may wait for a reply that cannot come.
      state_ = State::closed;
      failAll(std::make_exception_ptr(Error(Error::Code::notConnected)));
      notifications_->finish();
      throw;
    }
    co_return;
  };
  // Awaited operations are named: g++ 12 mishandles temporaries of a co_await.
  auto opening = queue_.sync(true, std::move(body));
  co_await std::move(opening);
}

concurrency::Task<void> Channel::close() {
  auto beginClosing = [this]() -> concurrency::Task<void> {
    if (state_ != State::open) throw Error(Error::Code::unexpectedState);
    state_ = State::closing;
    closing_ = true;
    co_return;
  };
  auto beginning = queue_.sync(true, std::move(beginClosing));
  co_await std::move(beginning);
  std::exception_ptr deactivationError;
  try {
    auto deactivating = transportMedium_->deactivate();
    co_await std::move(deactivating);
  } catch (...) {
    deactivationError = std::current_exception();
  }
  // Released even when deactivation failed: nothing may wait for a reply
  // that can no longer be delivered.
  failAll(std::make_exception_ptr(Error(Error::Code::closed)));
  notifications_->finish();
  if (deactivationError) std::rethrow_exception(deactivationError);
  auto finishClosing = [this]() -> concurrency::Task<void> {
    state_ = State::closed;
    co_return;
  };
  auto finishing = queue_.sync(true, std::move(finishClosing));
  co_await std::move(finishing);
}

concurrency::Task<void> Channel::write(const Request& request) {
  std::exception_ptr writeError;
  try {
    auto writing = transportMedium_->write(request.data());
    co_await std::move(writing);
  } catch (...) {
    writeError = std::current_exception();
  }
  if (!writeError) co_return;
  std::exception_ptr ended = replyPromises_.withLock([](Waiting& waiting) { return waiting.ended; });
  if (!ended && closing_.load()) ended = std::make_exception_ptr(Error(Error::Code::closed));
  if (ended) std::rethrow_exception(ended);
  // A write that failed left the stream out of frame, or found the peer gone
  // before the reader did (a broken pipe): either way the connection is over,
  // and callers are told so as when the peer ends it.
  try {
    std::rethrow_exception(writeError);
  } catch (const std::system_error&) {
    throw std::system_error(ENOTCONN, std::generic_category());
  }
}

concurrency::Task<void> Channel::send(Request request) {
  auto body = [this]() -> concurrency::Task<void> {
    if (state_ != State::open) throw Error(Error::Code::notConnected);
    co_return;
  };
  auto checking = queue_.sync(false, std::move(body));
  co_await std::move(checking);
  auto writing = write(request);
  co_await std::move(writing);
}

concurrency::Task<Reply> Channel::process(Request request, std::chrono::nanoseconds) {
  auto made = Future::make();
  std::shared_ptr<Future> future = std::move(made.first);
  Future::Promise promise = std::move(made.second);
  const std::uint64_t unique = request.unique();
  std::optional<BodyDestination> destination = request.takeReplyDestination();
  // The body runs before sync() returns, so it may refer to this frame.
  auto registration = [this, &promise, &destination, unique]() -> concurrency::Task<void> {
    if (state_ != State::open) throw Error(Error::Code::notConnected);
    replyPromises_.withLock([&](Waiting& waiting) {
      if (waiting.ended) std::rethrow_exception(waiting.ended);
      waiting.promises.insert_or_assign(unique, Pending{promise, std::move(destination)});
    });
    co_return;
  };
  auto registering = queue_.sync(false, std::move(registration));
  co_await std::move(registering);
  std::exception_ptr writeError;
  try {
    auto writing = write(request);
    co_await std::move(writing);
  } catch (...) {
    writeError = std::current_exception();
  }
  if (writeError) {
    replyPromises_.withLock([&](Waiting& waiting) { waiting.promises.erase(unique); });
    std::rethrow_exception(writeError);
  }
  auto replied = future->value();
  DiscontiguousData body = co_await replied;
  co_return Reply(unique, std::move(body));
}

concurrency::Task<void> Channel::interrupt(Request) {
  auto body = [this]() -> concurrency::Task<void> {
    if (state_ != State::open) throw Error(Error::Code::notConnected);
    co_return;
  };
  auto checking = queue_.sync(false, std::move(body));
  co_await std::move(checking);
}

void Channel::failAll(std::exception_ptr error) {
  std::vector<Future::Promise> waiting;
  std::unordered_map<std::uint64_t, std::shared_ptr<Claim>> claimed;
  replyPromises_.withLock([&](Waiting& table) {
    if (!table.ended) table.ended = error;
    waiting.reserve(table.promises.size());
    for (auto& entry : table.promises) waiting.push_back(std::move(entry.second.promise));
    table.promises.clear();
    claimed.swap(table.claimed);
    for (auto& entry : claimed) entry.second->ended = error;
  });
  for (auto& promise : waiting) promise.resolveThrowing(error);
  // Resolved here, or by the transport once it lets go of each destination.
  claimed.clear();
}

std::optional<BodyDestination> Channel::place(const fuse_out_header& header) {
  // An error's body is not what the destination was meant for.
  if (header.unique == 0 || header.error != 0) return std::nullopt;
  const std::size_t bodyLength = header.len - sizeof(fuse_out_header);
  std::optional<BodyDestination> destination;
  replyPromises_.withLock([&](Waiting& waiting) {
    if (waiting.ended) return;
    auto found = waiting.promises.find(header.unique);
    if (found == waiting.promises.end() || !found->second.destination) return;
    BodyDestination& wanted = *found->second.destination;
    if (wanted.bytes.size() < bodyLength) return;
    auto claim = std::make_shared<Claim>();
    claim->unique = header.unique;
    claim->promise.emplace(std::move(found->second.promise));
    claim->owner = std::move(wanted.owner);
    destination.emplace(BodyDestination{wanted.bytes, claim});
    waiting.promises.erase(found);
    waiting.claimed.insert_or_assign(header.unique, std::move(claim));
  });
  return destination;
}

void Channel::whenPeerGone(std::function<void()> handler) {
  bool gone = replyPromises_.withLock([&](Waiting& waiting) {
    if (!waiting.peerGone) waiting.peerGoneHandler = std::move(handler);
    return waiting.peerGone;
  });
  if (gone && handler) handler();
}

void Channel::receive(TransportMedium::ReadResult result) {
  if (result.isFailure()) {
    // The transport has ended the connection: nothing more will arrive. What
    // callers (and the kernel's users) recognise is a connection that is gone.
    failAll(std::make_exception_ptr(std::system_error(ENOTCONN, std::generic_category())));
    notifications_->finish();
    std::function<void()> handler = replyPromises_.withLock([](Waiting& waiting) {
      waiting.peerGone = true;
      return std::move(waiting.peerGoneHandler);
    });
    if (handler) handler();
    return;
  }
  const DiscontiguousData& message = result.get();
  if (message.count() < static_cast<std::ptrdiff_t>(sizeof(fuse_out_header))) return;
  auto header = message.read<fuse_out_header>(0);
  DiscontiguousData body = message.slice(sizeof(fuse_out_header));
  // The transport kept only the header of a message too long for it.
  const bool bodyDropped = header.len > static_cast<std::uint64_t>(message.count());

  if (header.unique == 0) {
    if (header.error < 0 || bodyDropped) return; // not a notification code, or nothing left of it
    notifications_->yield(Notification(static_cast<std::uint32_t>(header.error), std::move(body)));
    return;
  }
  if (bodyDropped) header.error = -EIO;

  std::optional<Future::Promise> promise;
  replyPromises_.withLock([&](Waiting& waiting) {
    // A claimed reply arrived whole: its body lies in the destination.
    if (auto claim = waiting.claimed.find(header.unique); claim != waiting.claimed.end()) {
      promise = std::move(claim->second->promise);
      claim->second->promise.reset();
      waiting.claimed.erase(claim);
      return;
    }
    auto found = waiting.promises.find(header.unique);
    if (found == waiting.promises.end()) return;
    promise.emplace(std::move(found->second.promise));
    waiting.promises.erase(found);
  });
  // Resolved outside the table's lock.
  if (!promise) return;
  if (header.error == 0)
    promise->resolveReturning(std::move(body));
  else
    promise->resolveThrowing(replyError(header.error));
}

} // namespace ZVChannel
