/*
 * Percent-encodes a UTF-8 path by code point, keeping letters, marks and numbers of any script and
 * escaping everything else, slashes and dots included.
 */
#include "orvelfinder/PathEncoding.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orvelfinder {

std::string encodePath(std::string_view path) {
  constexpr std::uint32_t kKept = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
  const auto length = static_cast<std::int32_t>(path.size());
  std::string encoded;
  encoded.reserve(path.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    // Ill-formed UTF-8 gives a negative c, which must skip the category lookup; its bytes are
    // escaped.
    const bool kept = c >= 0 && (U_GET_GC_MASK(c) & kKept) != 0;
    // One decision covers the whole sequence: "é" stays two raw bytes, "/" becomes "%2F".
    for (std::int32_t i = start; i < offset; ++i) {
      if (kept) {
        encoded.push_back(static_cast<char>(bytes[i]));
      } else {
        encoded += fmt::format("%{:02X}", bytes[i]);
      }
    }
  }
  return encoded;
}

} // namespace orvelfinder
