#pragma once

#include <cstdint>
#include <stdexcept>

namespace ZVChannel {

// Failures of a Channel itself; FUSE reply errors arrive as std::system_error.
class ChannelError : public std::runtime_error {
public:
  enum class Code { fuse, closed, notConnected, unexpectedState };

  explicit ChannelError(Code code, std::int32_t fuseError = 0);

  Code code() const noexcept { return code_; }
  // The FUSE error number of a `fuse` error (a case the channel never raises).
  std::int32_t fuseError() const noexcept { return fuseError_; }

private:
  Code code_;
  std::int32_t fuseError_;
};

} // namespace ZVChannel
