#pragma once

#include <exception>

namespace concurrency {

// Thrown by checkCancellation(), by a sleep that a cancellation ended, and by
// every wait documented as ending on cancellation.
class CancellationError : public std::exception {
public:
  const char* what() const noexcept override { return "CancellationError"; }
};

} // namespace concurrency
