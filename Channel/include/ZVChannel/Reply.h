#pragma once

#include "ZVChannel/ConsumableMessage.h"

#include <cstdint>

namespace ZVChannel {

// The body of the reply to one request, read by the operation that waited for it.
class Reply final : public ConsumableMessage {
public:
  Reply(std::uint64_t unique, DiscontiguousData data)
      : ConsumableMessage(std::move(data)), unique_(unique) {}

  std::uint64_t unique() const { return unique_; }

private:
  std::uint64_t unique_;
};

} // namespace ZVChannel
