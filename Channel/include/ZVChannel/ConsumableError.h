#pragma once

#include <stdexcept>

namespace ZVChannel {

// The one failure of the reply readers: fewer bytes remain than a read asks for.
class ConsumableError : public std::runtime_error {
public:
  enum class Code { insufficientData };

  explicit ConsumableError(Code code = Code::insufficientData)
      : std::runtime_error("insufficientData"), code_(code) {}
  Code code() const noexcept { return code_; }

private:
  Code code_;
};

} // namespace ZVChannel
