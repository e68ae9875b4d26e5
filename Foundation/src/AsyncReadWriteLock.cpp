/*
 * Each transition of the lock happens inside one withLock section on a single State record.
 * tryLock and upgradeAtOnce settle a request without a continuation; lockOrQueue and upgradeOrWait
 * take the decision afresh, since the state may have changed in between, and store the
 * continuation if it must wait. The releasing side updates mode and count for a waiter before
 * resuming it, so a resumed task already holds the lock.
 */
#include "ZVFoundation/AsyncReadWriteLock.h"

#include "log/FatalError.h"

#include <limits>

namespace ZVFoundation {

namespace {

void increment(std::int64_t& count) {
  if (count == std::numeric_limits<std::int64_t>::max()) fatalError();
  ++count;
}

} // namespace

// An empty mode means the lock is free. On false the state is untouched, so the caller may queue
// the request.
bool AsyncReadWriteLock::admit(State& state, Mode mode) {
  if (!state.mode) {
    state.mode = mode;
    state.count = 1;
    return true;
  }
  // A new reader never queues behind waiting writers or a pending upgrade.
  if (mode == Mode::reading && *state.mode == Mode::reading) {
    increment(state.count);
    return true;
  }
  return false;
}

bool AsyncReadWriteLock::tryLock(Mode mode) {
  return state_.withLock([mode](State& state) { return admit(state, mode); });
}

void AsyncReadWriteLock::lockOrQueue(Mode mode, concurrency::Continuation<> continuation) {
  state_.withLock([&](State& state) {
    if (admit(state, mode)) continuation.resume();
    else state.contenders.push_back(Contender{mode, std::move(continuation)});
  });
}

// True means the caller now writes; nothing means it has to wait for other readers. False means
// another reader is already waiting to upgrade: both would wait for the other's read hold to go,
// so the second is refused and remains a reader.
std::optional<bool> AsyncReadWriteLock::upgradeAtOnce() {
  return state_.withLock([](State& state) -> std::optional<bool> {
    if (state.mode != Mode::reading) fatalError("Illegal lock state");
    if (state.count == 1) {
      state.mode = Mode::writing;
      return true;
    }
    if (state.upgrade) return false;
    return std::nullopt;
  });
}

void AsyncReadWriteLock::upgradeOrWait(concurrency::Continuation<bool> continuation) {
  state_.withLock([&](State& state) {
    if (state.mode != Mode::reading) fatalError("Illegal lock state");
    if (state.count == 1) {
      state.mode = Mode::writing;
      continuation.resume(true);
    } else if (state.upgrade) {
      continuation.resume(false);
    } else {
      // The upgrader's own read hold stays in count, which is why unlock() grants the upgrade at
      // 1, not 0.
      state.upgrade.emplace(std::move(continuation));
    }
  });
}

bool AsyncReadWriteLock::tryUpgrade() {
  return state_.withLock([](State& state) {
    if (state.mode != Mode::reading) fatalError("Illegal lock state");
    if (state.count != 1) return false;
    state.mode = Mode::writing;
    return true;
  });
}

void AsyncReadWriteLock::downgrade() {
  state_.withLock([](State& state) {
    if (state.mode != Mode::writing || state.count != 1) fatalError("Illegal lock state");
    state.mode = Mode::reading;
    // With reader, reader, writer, reader queued, count goes from 1 to 3; the writer and the
    // reader behind it stay queued.
    while (!state.contenders.empty() && state.contenders.front().mode == Mode::reading) {
      increment(state.count);
      auto granted = std::move(state.contenders.front().continuation);
      state.contenders.pop_front();
      granted.resume();
    }
  });
}

void AsyncReadWriteLock::unlock() {
  state_.withLock([](State& state) {
    if (!state.mode || state.count <= 0) fatalError("Illegal lock state");
    if (state.count == 1) {
      state.mode.reset();
      state.count = 0;
      resumeContenders(state);
      return;
    }
    // With three readers, one of them upgrading, the first release leaves 2 and changes nothing
    // else; the second leaves 1 and hands over writing.
    --state.count;
    if (state.count == 1 && state.upgrade) {
      // The one reader left is the upgrader.
      state.mode = Mode::writing;
      auto upgrader = std::move(*state.upgrade);
      state.upgrade.reset();
      upgrader.resume(true);
    }
  });
}

// The lock has just become free: grant the oldest writer alone, or the oldest
// readers up to the first waiting writer together.
void AsyncReadWriteLock::resumeContenders(State& state) {
  // Needs an empty mode and a count of 0 on entry, so the first contender is admitted whatever its
  // mode.
  while (!state.contenders.empty()) {
    Contender& next = state.contenders.front();
    if (state.mode && !(*state.mode == Mode::reading && next.mode == Mode::reading)) break;
    state.mode = next.mode;
    increment(state.count);
    // Moved out first because pop_front() destroys the element that next refers to.
    auto granted = std::move(next.continuation);
    state.contenders.pop_front();
    granted.resume();
  }
}

AsyncReadWriteLock::Status AsyncReadWriteLock::status() {
  return state_.withLock([](State& state) {
    return Status{state.mode, state.count, state.upgrade.has_value(), state.contenders.size()};
  });
}

} // namespace ZVFoundation
