#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace ZVChannel {

// Memory a message's body may be received into directly, saving a copy out
// of the transport's own storage. `owner` keeps the bytes valid for as long
// as anyone (the reader filling them, the delivered body) may use them.
struct BodyDestination {
  std::span<std::byte> bytes;
  std::shared_ptr<const void> owner;
};

} // namespace ZVChannel
