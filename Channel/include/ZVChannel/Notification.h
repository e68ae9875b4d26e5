#pragma once

#include "ZVChannel/ConsumableMessage.h"

#include <cstdint>

namespace ZVChannel {

// A message the peer sent on its own (unique 0); the body is kept as it came.
class Notification final : public ConsumableMessage {
public:
  Notification(std::uint32_t type, DiscontiguousData data)
      : ConsumableMessage(std::move(data)), type_(type) {}

  // The fuse_notify_code.
  std::uint32_t type() const { return type_; }

private:
  std::uint32_t type_;
};

} // namespace ZVChannel
