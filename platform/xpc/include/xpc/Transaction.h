#pragma once

namespace xpc {

// While any transaction is open, an XPC service whose host has gone keeps running.
void transactionBegin();
void transactionEnd();

// An open transaction for the lifetime of the object.
class Transaction {
public:
  Transaction() { transactionBegin(); }
  ~Transaction() { transactionEnd(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
};

} // namespace xpc
