#include "findersync/URL.h"

#include <fmt/format.h>

namespace findersync {
namespace {

bool isPathCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The percent sign, '?' and '#' are absent from this list and get encoded.
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

URL URL::fileURLWithPath(std::string_view path) {
  URL url;
  url.path_ = std::string(path);
  while (url.path_.size() > 1 && url.path_.back() == '/') url.path_.pop_back();
  return url;
}

std::string URL::absoluteString() const {
  std::string text = "file://";
  // Unsigned bytes keep values from 0x80 up positive, so a two-byte UTF-8 character such as C3 A9
  // comes out as "%C3%A9".
  for (unsigned char c : path_) {
    if (isPathCharacter(c)) {
      text.push_back(static_cast<char>(c));
    } else {
      text += fmt::format("%{:02X}", c);
    }
  }
  return text;
}

} // namespace findersync
