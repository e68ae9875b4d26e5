/*
 * Formats the identifier's bytes as uppercase hexadecimal, with dashes before bytes 4, 6, 8 and
 * 10, giving groups of 8-4-4-4-12 digits.
 */
#include "fskit/FSEntityIdentifier.h"

#include <fmt/format.h>

namespace fskit {

std::string FSEntityIdentifier::uuidString() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    fmt::format_to(std::back_inserter(text), "{:02X}", uuid_[i]);
  }
  return text;
}

} // namespace fskit
