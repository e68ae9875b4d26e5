#pragma once

#include "ZVChannel/DiscontiguousData.h"

#include <cstddef>

namespace ZVChannel {

// Bytes that travel over a channel: a whole request, or the body of a reply or
// notification (the 16-byte header is never part of a received message).
class Message {
public:
  virtual ~Message() = default;
  virtual const DiscontiguousData& data() const = 0;
  std::ptrdiff_t count() const { return data().count(); }
};

} // namespace ZVChannel
