#pragma once

#include "ZVXPC/Coding/Codable.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ZVXPC {

// A 128-bit identifier. Its text is the canonical 8-4-4-4-12 hexadecimal form, written in
// upper case; on the wire it is that text.
class UUID {
public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr UUID() noexcept = default;
  explicit constexpr UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // The canonical text in either case; nothing for anything else.
  static std::optional<UUID> parse(std::string_view text);

  const Bytes& bytes() const noexcept { return bytes_; }
  std::string uuidString() const;

  void encode(Encoder& encoder) const;
  static UUID decode(Decoder& decoder);

  bool operator==(const UUID&) const = default;
  auto operator<=>(const UUID&) const = default;

private:
  Bytes bytes_{};
};

} // namespace ZVXPC
