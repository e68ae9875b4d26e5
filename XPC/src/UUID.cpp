/*
 * Converts a UUID between its bytes and the dashed hexadecimal text, which is also its encoded
 * form. Parsing accepts both letter cases and writing uses upper case, so a round trip can change
 * the text but not the value.
 */
#include "ZVXPC/UUID.h"

namespace ZVXPC {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
} // namespace

std::optional<UUID> UUID::parse(std::string_view text) {
  // This fixed length makes the text[i + 1] read below valid: 36 characters less 4 dashes leave 32
  // digits, or 16 bytes.
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The digit groups between these positions have even lengths, so a pair never straddles a
    // dash.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "7F" gives 7 << 4 | 15, which is 127.
    bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Byte positions here, not text positions: 4 bytes make the 8 digits before the first dash.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0xF];
  }
  return text;
}

void UUID::encode(Encoder& encoder) const { encoder.singleValueContainer()->encode(uuidString()); }

UUID UUID::decode(Decoder& decoder) {
  auto container = decoder.singleValueContainer();
  auto text = container->decode<std::string>();
  auto uuid = parse(text);
  if (!uuid) throw DecodingError::dataCorrupted({container->codingPath(), "Attempted to decode UUID from invalid UUID string."});
  return *uuid;
}

} // namespace ZVXPC
