#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "UniqueFd.h"

namespace xpc::detail {

// The epoll threads behind every descriptor of the XPC stand-in. One thread serves all
// watches, so a request and its reply in one process cost no extra wake-up. Handlers may run
// on it; should one keep it busy for long, a standby thread serves the watches meanwhile.
// The standby sleeps without a timeout while the main thread waits, so an idle process
// (a mounted volume nobody uses, a service nobody calls) never wakes.
// Watches are level-triggered and stay armed: a callback may run on both threads at once,
// so it must take its own locks, and it should consume one unit of work (a frame, a
// connection) per call.
class Reactor {
public:
  using Callback = std::function<void(std::uint32_t events)>;

  static Reactor& shared();

  // Registers `fd` with no events and gives the watch's token.
  std::uint64_t add(int fd, Callback callback);
  // Sets the events watched: EPOLLIN and/or EPOLLOUT (errors and hang-ups always count).
  void arm(std::uint64_t token, int fd, std::uint32_t events);
  // Unregisters; the callback will not start afterwards. Call before closing `fd`.
  void remove(std::uint64_t token, int fd);

  Reactor();

private:
  // Waits once and runs the callbacks of what is ready; false when nothing was.
  bool serve(int timeoutMilliseconds, bool markBusy);
  void runMain();
  void runStandby();
  // The standby's wait for the main thread to start callbacks.
  void parkStandby();

  UniqueFd epoll_;
  std::mutex mutex_;
  std::uint64_t nextToken_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Callback>> watches_;
  // When the main thread started its current callbacks (steady-clock nanoseconds); 0 while
  // it waits.
  std::atomic<std::int64_t> busySince_{0};
  // 1 while the standby sleeps until the main thread gets busy; whoever sets it back to 0
  // wakes it.
  std::atomic<std::uint32_t> standbyParked_{0};
};

} // namespace xpc::detail
