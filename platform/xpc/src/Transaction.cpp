/*
 * Counts the open transactions of the process and ends it once the host has gone and the count is
 * zero. Whichever comes last, the host's leaving or the final transaction's end, triggers the
 * exit; one mutex guards both facts, so neither can slip past the other.
 */
#include "xpc/Transaction.h"

#include "support/Immortal.h"
#include "ServiceLifetime.h"

#include "log/FatalError.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace xpc {

namespace {

std::mutex mutex;
// Pool threads may still end a transaction while the process exits.
support::Immortal<std::condition_variable> allEnded;
long openTransactions = 0;
bool hostGone = false;

[[noreturn]] void exitService() {
  // _exit skips the stdio flush that a normal exit does.
  std::fflush(nullptr);
  ::_exit(0);
}

} // namespace

void transactionBegin() {
  std::lock_guard lock(mutex);
  ++openTransactions;
}

void transactionEnd() {
  std::lock_guard lock(mutex);
  if (openTransactions == 0) fatalError("Unbalanced XPC transaction end");
  if (--openTransactions == 0) {
    if (hostGone) exitService();
    allEnded.get().notify_all();
  }
}

bool waitForTransactions(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // The predicate is tested before waiting, so an idle process returns true at once.
  return allEnded.get().wait_for(lock, limit, [] { return openTransactions == 0; });
}

namespace detail {

void noteHostGone() {
  std::lock_guard lock(mutex);
  hostGone = true;
  if (openTransactions == 0) exitService();
}

} // namespace detail

} // namespace xpc
