/*
 * Gives a file name as text only when its bytes are valid UTF-8; other names yield nullopt, so
 * their callers must work with the raw bytes.
 */
#include "fskit/FSFileName.h"

#include <cstdint>

namespace fskit {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::span<const std::byte> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length;
    std::uint32_t codePoint;
    std::uint32_t minimum;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end never
    // indexes past it.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<std::uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80, so a disguised slash
    // is refused.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

} // namespace

std::optional<std::string> FSFileName::string() const {
  if (!isValidUTF8(data_.bytes())) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data_.data()), data_.size());
}

} // namespace fskit
