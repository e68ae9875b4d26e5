#include "Reactor.h"

#include "Immortal.h"

#include "log/FatalError.h"

#include <cerrno>

namespace xpc::detail {

Reactor& Reactor::shared() {
  static Immortal<Reactor> reactor;
  return reactor.get();
}

Reactor::Reactor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) fatalError("Cannot create the XPC reactor");
  // Handlers may run on these threads when their queue is idle; a second thread keeps I/O
  // going while one of them is busy in a handler.
  for (int i = 0; i < kThreads; ++i) std::thread([this] { run(); }).detach();
}

std::uint64_t Reactor::add(int fd, Callback callback) {
  std::uint64_t token;
  {
    std::lock_guard lock(mutex_);
    token = nextToken_++;
    watches_.emplace(token, std::make_shared<Callback>(std::move(callback)));
  }
  epoll_event event{};
  event.events = 0;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) fatalError("Cannot watch an XPC descriptor");
  return token;
}

void Reactor::arm(std::uint64_t token, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

void Reactor::remove(std::uint64_t token, int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mutex_);
  watches_.erase(token);
}

void Reactor::run() {
  epoll_event events[64];
  for (;;) {
    int count = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      fatalError("XPC reactor wait failed");
    }
    for (int i = 0; i < count; ++i) {
      std::shared_ptr<Callback> callback;
      {
        std::lock_guard lock(mutex_);
        auto found = watches_.find(events[i].data.u64);
        if (found == watches_.end()) continue;
        callback = found->second;
      }
      (*callback)(events[i].events);
    }
  }
}

} // namespace xpc::detail
