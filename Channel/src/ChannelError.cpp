/*
 * Turns an error code into the fixed text that what() returns and keeps the code and the fuseError
 * value beside it; an unlisted code reads as "unknown".
 */
#include "ZVChannel/ChannelError.h"

namespace ZVChannel {

namespace {
const char* describe(ChannelError::Code code) {
  switch (code) {
  case ChannelError::Code::fuse: return "fuse";
  case ChannelError::Code::closed: return "closed";
  case ChannelError::Code::notConnected: return "notConnected";
  case ChannelError::Code::unexpectedState: return "unexpectedState";
  }
  return "unknown";
}
} // namespace

ChannelError::ChannelError(Code code, std::int32_t fuseError)
    : std::runtime_error(describe(code)), code_(code), fuseError_(fuseError) {}

} // namespace ZVChannel
