#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace fskit {

// An identifier of something FSKit manages: a UUID's 16 bytes.
class FSEntityIdentifier {
public:
  using UUIDBytes = std::array<std::uint8_t, 16>;

  FSEntityIdentifier() = default;
  explicit FSEntityIdentifier(const UUIDBytes& uuid) : uuid_(uuid) {}

  const UUIDBytes& uuid() const noexcept { return uuid_; }
  // Upper-case 8-4-4-4-12 text.
  std::string uuidString() const;

  bool operator==(const FSEntityIdentifier&) const = default;

private:
  UUIDBytes uuid_{};
};

} // namespace fskit
