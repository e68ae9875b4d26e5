#include "Reactor.h"

#include "support/Immortal.h"

#include "log/FatalError.h"

#include <cerrno>
#include <pthread.h>

namespace xpc::detail {

Reactor& Reactor::shared() {
  static support::Immortal<Reactor> reactor;
  return reactor.get();
}

Reactor::Reactor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) fatalError("Cannot create the XPC reactor");
  std::thread main([this] { runMain(); });
  pthread_setname_np(main.native_handle(), "xpc.reactor");
  main.detach();
  std::thread standby([this] { runStandby(); });
  pthread_setname_np(standby.native_handle(), "xpc.standby");
  standby.detach();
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

namespace {

// How long the main thread may be busy before the standby thread steps in.
constexpr auto kPatience = std::chrono::milliseconds(20);

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

bool Reactor::serve(int timeoutMilliseconds, bool markBusy) {
  epoll_event events[64];
  int count = ::epoll_wait(epoll_.get(), events, 64, timeoutMilliseconds);
  if (count < 0) {
    if (errno == EINTR) return false;
    fatalError("XPC reactor wait failed");
  }
  if (markBusy && count > 0) {
    // Sequentially consistent with the standby's parking: either it sees the main thread
    // busy, or the main thread sees it parked and wakes it (at most once per patience).
    busySince_.store(steadyNow());
    if (standbyParked_.load() != 0 && standbyParked_.exchange(0) != 0) standbyParked_.notify_one();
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
  if (markBusy) busySince_.store(0, std::memory_order_relaxed);
  return count > 0;
}

void Reactor::runMain() {
  for (;;) serve(-1, true);
}

void Reactor::parkStandby() {
  standbyParked_.store(1);
  if (busySince_.load() == 0) {
    // Spurious returns look again; the main thread clears the flag before it wakes us.
    while (standbyParked_.load() != 0) standbyParked_.wait(1);
  }
  standbyParked_.store(0);
}

void Reactor::runStandby() {
  const std::int64_t patience = std::chrono::nanoseconds(kPatience).count();
  for (;;) {
    parkStandby();
    // The main thread started callbacks: look again after the patience, and step in for as
    // long as they keep it.
    for (;;) {
      std::this_thread::sleep_for(kPatience);
      std::int64_t since = busySince_.load(std::memory_order_relaxed);
      if (since == 0) break;
      while (since != 0 && steadyNow() - since > patience) {
        serve(static_cast<int>(kPatience.count()), false);
        since = busySince_.load(std::memory_order_relaxed);
      }
    }
  }
}

} // namespace xpc::detail
