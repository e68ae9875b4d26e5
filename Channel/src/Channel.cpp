#include "ZVChannel/Channel.h"

#include "ZVChannel/fuse_wire.h"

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

std::shared_ptr<Channel> Channel::make(std::unique_ptr<TransportMedium> transportMedium) {
  return std::make_shared<Channel>(Private{}, std::move(transportMedium));
}

Channel::Channel(Private, std::unique_ptr<TransportMedium> transportMedium)
    : transportMedium_(std::move(transportMedium)), replyPromises_(Waiting{}),
      notifications_(std::make_shared<NotificationStream>(kNotificationCapacity)) {}

Channel::~Channel() {
  failAll(std::make_exception_ptr(Error(Error::Code::closed)));
  notifications_->finish();
}

concurrency::Task<void> Channel::open() {
  std::weak_ptr<Channel> weak = weak_from_this();
  auto body = [this, weak]() -> concurrency::Task<void> {
    if (state_ != State::initialized) throw Error(Error::Code::unexpectedState);
    state_ = State::open;
    transportMedium_->activate([weak](TransportMedium::ReadResult result) {
      if (auto self = weak.lock()) self->receive(std::move(result));
    });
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

concurrency::Task<void> Channel::send(Request request) {
  // The body runs before sync() returns, so it may refer to this frame.
  auto body = [this, &request]() -> concurrency::Task<void> {
    if (state_ != State::open) throw Error(Error::Code::notConnected);
    auto writing = transportMedium_->write(request.data());
    co_await std::move(writing);
  };
  auto sending = queue_.sync(false, std::move(body));
  co_await std::move(sending);
}

concurrency::Task<Reply> Channel::process(Request request, std::chrono::nanoseconds) {
  auto made = Future::make();
  std::shared_ptr<Future> future = std::move(made.first);
  Future::Promise promise = std::move(made.second);
  const std::uint64_t unique = request.unique();
  // The body runs before sync() returns, so it may refer to this frame.
  auto registerAndWrite = [this, &request, &promise, unique]() -> concurrency::Task<void> {
    if (state_ != State::open) throw Error(Error::Code::notConnected);
    replyPromises_.withLock([&](Waiting& waiting) {
      if (waiting.ended) std::rethrow_exception(waiting.ended);
      waiting.promises.insert_or_assign(unique, promise);
    });
    std::exception_ptr writeError;
    try {
      auto writing = transportMedium_->write(request.data());
      co_await std::move(writing);
    } catch (...) {
      writeError = std::current_exception();
    }
    if (writeError) {
      replyPromises_.withLock([&](Waiting& waiting) { waiting.promises.erase(unique); });
      std::rethrow_exception(writeError);
    }
  };
  auto sending = queue_.sync(false, std::move(registerAndWrite));
  co_await std::move(sending);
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
  replyPromises_.withLock([&](Waiting& table) {
    if (!table.ended) table.ended = error;
    waiting.reserve(table.promises.size());
    for (auto& entry : table.promises) waiting.push_back(std::move(entry.second));
    table.promises.clear();
  });
  for (auto& promise : waiting) promise.resolveThrowing(error);
}

void Channel::receive(TransportMedium::ReadResult result) {
  if (result.isFailure()) {
    // The transport has ended the connection: nothing more will arrive.
    failAll(result.error());
    notifications_->finish();
    return;
  }
  const DiscontiguousData& message = result.get();
  if (message.count() < static_cast<std::ptrdiff_t>(sizeof(fuse_out_header))) return;
  auto header = message.read<fuse_out_header>(0);
  DiscontiguousData body = message.slice(sizeof(fuse_out_header));

  if (header.unique == 0) {
    if (header.error < 0) return; // not a notification code
    notifications_->yield(Notification(static_cast<std::uint32_t>(header.error), std::move(body)));
    return;
  }

  std::optional<Future::Promise> promise;
  replyPromises_.withLock([&](Waiting& waiting) {
    auto found = waiting.promises.find(header.unique);
    if (found == waiting.promises.end()) return;
    promise.emplace(std::move(found->second));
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
