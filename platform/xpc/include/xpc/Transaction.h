#pragma once

#include <chrono>

namespace xpc {

// While any transaction is open, an XPC service whose host has gone keeps running.
void transactionBegin();
void transactionEnd();
// Blocks until no transaction is open, for at most `limit`; true when none is.
// A process about to exit on its own lets work it promised finish first.
bool waitForTransactions(std::chrono::milliseconds limit);

// An open transaction for the lifetime of the object.
class Transaction {
public:
  Transaction() { transactionBegin(); }
  ~Transaction() { transactionEnd(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
};

} // namespace xpc
