#pragma once

#include "ZVFoundation/HandleAwaiter.h"
#include "ZVFoundation/Protected.h"

#include "concurrency/Continuation.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace ZVFoundation {

// A reader/writer lock for tasks: a task that cannot take it suspends and is
// resumed (on its own executor) when the lock is handed to it. New readers join
// a read-held lock even while writers wait; otherwise waiters are granted in
// arrival order, and a pending upgrade goes first once its upgrader is the last
// reader. The lock knows no owners: every caller releases exactly what it took.
// Misuse is fatal ("Illegal lock state"). Waits ignore cancellation.
class AsyncReadWriteLock {
public:
  enum class Mode : std::uint8_t { reading = 0, writing = 1 };

  // What the lock looks like right now, for diagnostics.
  struct Status {
    std::optional<Mode> mode;
    std::int64_t count = 0;
    bool upgradePending = false;
    std::size_t contenders = 0;
  };

  AsyncReadWriteLock() : state_(State{}) {}
  AsyncReadWriteLock(const AsyncReadWriteLock&) = delete;
  AsyncReadWriteLock& operator=(const AsyncReadWriteLock&) = delete;

  // co_await lock(mode): takes the lock, suspending until it is granted. An
  // uncontended lock allocates nothing.
  auto lock(Mode mode) {
    return detail::makeHandleAwaiter<void>(
        [this, mode] { return tryLock(mode); },
        [this, mode](concurrency::Continuation<> c) { lockOrQueue(mode, std::move(c)); });
  }

  // Takes the lock at once if possible; false (nothing queued) otherwise.
  bool tryLock(Mode mode);

  // co_await upgrade(): the caller holds a read lock. True once it holds the write
  // lock instead (it waits for the other readers to leave); false at once when
  // another upgrade is pending, the read lock still held.
  auto upgrade() {
    return detail::makeHandleAwaiter<bool>(
        [this] { return upgradeAtOnce(); },
        [this](concurrency::Continuation<bool> c) { upgradeOrWait(std::move(c)); });
  }

  // True when the caller was the only reader and now holds the write lock.
  bool tryUpgrade();

  // The caller holds the write lock and holds a read lock afterwards; readers at
  // the front of the queue join it.
  void downgrade();

  // Releases one hold, reading or writing.
  void unlock();

  Status status();

private:
  struct Contender {
    Mode mode;
    concurrency::Continuation<> continuation;
  };
  struct State {
    std::optional<Mode> mode;
    std::int64_t count = 0;
    std::optional<concurrency::Continuation<bool>> upgrade;
    std::deque<Contender> contenders; // oldest first
  };

  static bool admit(State& state, Mode mode);
  static void resumeContenders(State& state);
  void lockOrQueue(Mode mode, concurrency::Continuation<> continuation);
  std::optional<bool> upgradeAtOnce();
  void upgradeOrWait(concurrency::Continuation<bool> continuation);

  Protected<State> state_;
};

} // namespace ZVFoundation
