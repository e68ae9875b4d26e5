#include "xpc/Transaction.h"

#include "ServiceLifetime.h"

#include "log/FatalError.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace xpc {

namespace {

std::mutex mutex;
long openTransactions = 0;
bool hostGone = false;

[[noreturn]] void exitService() {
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
  if (--openTransactions == 0 && hostGone) exitService();
}

namespace detail {

void noteHostGone() {
  std::lock_guard lock(mutex);
  hostGone = true;
  if (openTransactions == 0) exitService();
}

} // namespace detail

} // namespace xpc
