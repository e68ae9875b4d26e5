#pragma once

#include <exception>

namespace ZVBroker {

// Why a waiting party of a Broker was failed.
class BrokerError : public std::exception {
public:
  enum class Case {
    overridden, // a newer waiter of the same side for the same key replaced it
    timeout,    // no counterpart came before the deadline
  };

  explicit BrokerError(Case kind) noexcept : kind_(kind) {}
  Case kind() const noexcept { return kind_; }
  const char* what() const noexcept override {
    return kind_ == Case::overridden ? "Broker.Error.overridden" : "Broker.Error.timeout";
  }
  bool operator==(const BrokerError& other) const noexcept { return kind_ == other.kind_; }

private:
  Case kind_;
};

} // namespace ZVBroker
