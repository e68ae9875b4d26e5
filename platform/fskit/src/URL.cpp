/*
 * Accepts text as a URL when it opens with a well-formed scheme and a colon, and cuts the scheme
 * and host out of the stored text on each call. Nothing after the colon is checked on parsing.
 */
#include "fskit/URL.h"

#include <cctype>

namespace fskit {

namespace {

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

} // namespace

std::optional<URL> URL::parse(std::string_view text) {
  if (schemeLength(text) == 0) return std::nullopt;
  return URL(std::string(text));
}

std::string URL::scheme() const { return text_.substr(0, schemeLength(text_)); }

std::optional<std::string> URL::host() const {
  std::string_view rest(text_);
  // Also drops the colon: parse refuses text whose scheme length is 0, so one does follow.
  rest.remove_prefix(schemeLength(text_) + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cut before the port is looked for, as user information may hold a colon: "a:b@c:80" leaves
  // "c:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay and the port goes: "[::1]:80" gives "[::1]".
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

} // namespace fskit
