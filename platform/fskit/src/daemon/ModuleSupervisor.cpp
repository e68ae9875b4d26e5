/*
 * Watches module processes from one thread that sleeps in epoll on each process's status pipe and
 * pidfd, and on an eventfd that watch and the destructor write to. A process's status handler runs
 * at most once, with a reported status, an early end or a timeout, and comes before its exit
 * handler. Handlers run on that thread without the lock, so a slow one delays every other process.
 * The lock guards the table of watched processes and the stop flag.
 */
#include "ModuleSupervisor.h"

#include "log/FatalError.h"
#include "log/Logger.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

namespace fskit {

namespace {

const oslog::Logger& log() {
  static const oslog::Logger logger(std::string(oslog::kSubsystem), "fskitd");
  return logger;
}

// Keys in the epoll data: the low bit tells the pidfd (1) from the status pipe (0).
constexpr std::uint64_t statusKey(std::uint64_t key) { return key << 1; }
// Key 3 gives 6 for the status pipe and 7 for the pidfd; shifting either right by one gives 3
// again.
constexpr std::uint64_t exitKey(std::uint64_t key) { return (key << 1) | 1; }
// Equal to statusKey(0), so no process may be given key 0.
constexpr std::uint64_t kWakeKey = 0;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

ModuleSupervisor::ModuleSupervisor()
    : poller_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!poller_ || !wake_) fail("epoll");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, wake_.get(), &wake) != 0) fail("epoll_ctl");
  // Started last: run uses both descriptors, and a constructor that throws earlier leaves no
  // thread to join.
  thread_ = std::thread([this] { run(); });
}

ModuleSupervisor::~ModuleSupervisor() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  // Joined before the table is cleared, so that no handler is still using an entry.
  thread_.join();
  // Each process is killed and reaped as it goes.
  watched_.clear();
}

void ModuleSupervisor::watch(std::unique_ptr<ModuleProcess> process, std::chrono::milliseconds limit,
                             StatusHandler onStatus, ExitHandler onExit) {
  // Held until the entry is complete: an event may fire as soon as a descriptor is added, and
  // serve then waits here for the entry.
  std::lock_guard guard(lock_);
  std::uint64_t key = nextKey_++;
  epoll_event ready{};
  ready.events = EPOLLIN;
  ready.data.u64 = exitKey(key);
  if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, process->pidfd(), &ready) != 0) fail("epoll_ctl");
  ready.data.u64 = statusKey(key);
  if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, process->statusFd(), &ready) != 0) {
    int error = errno;
    ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, process->pidfd(), nullptr);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
  Watched& watched = watched_[key];
  watched.deadline = Clock::now() + limit;
  watched.onStatus = std::move(onStatus);
  watched.onExit = std::move(onExit);
  watched.process = std::move(process);
  // Makes run work out its timeout again; it may be sleeping without one, or past the new
  // deadline.
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

void ModuleSupervisor::run() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
      std::optional<Clock::time_point> next;
      for (const auto& [key, watched] : watched_) {
        if (watched.deadline && (!next || *watched.deadline < *next)) next = watched.deadline;
      }
      if (next) {
        // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        // A deadline already past gives 0; one further off than a minute just costs an extra
        // round.
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
    }
    int count = ::epoll_wait(poller_.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (count < 0 && errno != EINTR) fatalError("The module supervisor cannot wait");
    for (int i = 0; i < std::max(count, 0); ++i) {
      std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
      if (data == kWakeKey) {
        std::uint64_t value = 0;
        // Resets the counter; otherwise the eventfd stays readable and each wait returns at once.
        [[maybe_unused]] auto read = ::read(wake_.get(), &value, sizeof value);
        continue;
      }
      serve(data >> 1, (data & 1) != 0);
    }
    // Comes after the events, so a status that arrived in this round is taken before its deadline
    // is judged.
    expire(Clock::now());
  }
}

void ModuleSupervisor::deliverStatus(Watched& watched, const ModuleProcess::Status& status) {
  // A pipe that stays readable (closed, or written after a timeout) must not wake us again.
  if (watched.process->statusFd() >= 0) ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, watched.process->statusFd(), nullptr);
  // Set before the handler runs, so that one that throws is not called again.
  watched.statusTaken = true;
  watched.deadline.reset();
  std::optional<std::chrono::milliseconds> grace;
  try {
    grace = watched.onStatus(*watched.process, status);
  } catch (const std::exception& error) {
    log().error("Handling the status of module (pid {}) failed: {}", watched.process->pid(), error.what());
  }
  // Counted from the handler's return. Without a grace, or after an exception, no deadline is left
  // and the process may run on until it ends.
  if (grace) watched.deadline = Clock::now() + *grace;
}

void ModuleSupervisor::serve(std::uint64_t key, bool exited) {
  std::unique_lock guard(lock_);
  auto found = watched_.find(key);
  // One batch may hold both events of a process: once its exit is served, a status event behind it
  // finds no entry.
  if (found == watched_.end()) return;
  Watched& watched = found->second;
  guard.unlock(); // only this thread removes entries; the handlers may take their own locks
  if (!watched.statusTaken && watched.process->statusFd() >= 0) {
    // A status written just before the end is still read.
    if (auto status = watched.process->readStatus()) deliverStatus(watched, *status);
  }
  if (!exited) return;
  // The pipe may give nothing even now, as when a child of the module still holds its write end.
  if (!watched.statusTaken) deliverStatus(watched, {ModuleProcess::Status::Kind::ended});
  std::string end = watched.process->wait();
  try {
    watched.onExit(*watched.process, end);
  } catch (const std::exception& error) {
    log().error("Handling the end of module (pid {}) failed: {}", watched.process->pid(), error.what());
  }
  ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, watched.process->pidfd(), nullptr);
  guard.lock();
  watched_.erase(found);
}

void ModuleSupervisor::expire(Clock::time_point now) {
  std::vector<std::uint64_t> due;
  {
    std::lock_guard guard(lock_);
    for (const auto& [key, watched] : watched_) {
      if (watched.deadline && *watched.deadline <= now) due.push_back(key);
    }
  }
  for (std::uint64_t key : due) {
    std::unique_lock guard(lock_);
    auto found = watched_.find(key);
    if (found == watched_.end()) continue;
    Watched& watched = found->second;
    guard.unlock();
    // The first deadline only reports a timeout; the handler's grace sets a second. With a limit
    // of 5 s and a grace of 2 s, the kill comes about 7 s after watch, if the process is still
    // there.
    if (!watched.statusTaken) {
      deliverStatus(watched, {ModuleProcess::Status::Kind::timedOut});
    } else {
      // Given time to end and not ended: killed; its end is served as usual.
      watched.deadline.reset();
      watched.process->kill();
    }
  }
}

} // namespace fskit
