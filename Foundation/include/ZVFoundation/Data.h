#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ZVFoundation {

// An owned byte buffer.
using Data = std::vector<std::uint8_t>;

// Copies a raw read-only buffer; no base address or length 0 gives empty data.
inline Data dataFromBuffer(const void* base, std::size_t length) {
  if (base == nullptr || length == 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(base);
  return Data(bytes, bytes + length);
}

} // namespace ZVFoundation
