/*
 * Keeps a URL as its own text plus an optional base URL and works out the full form on demand.
 * Text given to parse must pass wellFormed first, while fileURL escapes its input instead. Reading
 * the scheme or path resolves the chain of bases into one string and then splits that string into
 * parts. No resolved form is cached, so repeated reads repeat the work. Encoding writes the two
 * stored pieces, and decoding sends them back through parse.
 */
#include "ZVXPC/URL.h"

#include "support/Immortal.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace ZVXPC {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool allowedCharacter(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // strchr also matches the terminator, so without the second test a NUL character would count as
  // allowed.
  return std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr && c != '\0';
}

// The scheme, when the text starts with one ("file:..."); empty otherwise.
std::string_view schemeOf(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto stop = text.find_first_of("/?#");
  // A colon behind the first slash, question mark or hash is ordinary data: "a/b:c" has no scheme.
  if (stop != std::string_view::npos && stop < colon) return {};
  return text.substr(0, colon);
}

bool validScheme(std::string_view scheme) {
  // front() needs a non-empty scheme; wellFormed tests colon != 0 before calling.
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool wellFormed(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // The length test must come first, since it guards the two reads. "%4" fails because 0 + 2
      // >= 2, while "%41" has size 3 and goes on to the digit tests.
      if (i + 2 >= text.size() + 0 || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!allowedCharacter(text[i])) {
      return false;
    }
  }
  auto colon = text.find(':');
  auto stop = text.find_first_of("/?#");
  // A text such as "1a:b" or ":b" is refused here, which is why schemeOf can cut at the colon
  // without checking characters.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop))
    return colon != 0 && validScheme(text.substr(0, colon));
  return true;
}

struct Parts {
  // An absent part differs from an empty one: "a?" has an empty query, and join writes its
  // question mark back.
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

Parts split(std::string_view text) {
  Parts parts;
  if (auto scheme = schemeOf(text); !scheme.empty()) {
    parts.scheme = std::string(scheme);
    text.remove_prefix(scheme.size() + 1);
  }
  // The fragment has to come off before the query, because a question mark after the hash belongs
  // to the fragment: "a#b?c" has fragment "b?c" and no query.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    // Query and fragment are already gone, so the authority ends at the first slash or at the end
    // of the text, which leaves an empty path.
    auto slash = text.find('/');
    parts.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  parts.path = std::string(text);
  return parts;
}

// Works as a stack of segments: "/a/b/../c" pushes a and b, drops b, then pushes c, giving "/a/c".
// A ".." with nothing to drop is ignored, so "/../x" becomes "/x".
std::string removeDotSegments(std::string_view input) {
  std::vector<std::string_view> segments;
  bool absolute = input.starts_with('/');
  std::size_t start = absolute ? 1 : 0;
  bool trailingSlash = false;
  while (start <= input.size()) {
    auto end = input.find('/', start);
    auto segment = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    trailingSlash = false;
    if (segment == ".") {
      trailingSlash = true;
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailingSlash = true;
    } else {
      segments.push_back(segment);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) result += '/';
    result += segments[i];
  }
  // A path ending in a dot segment names a directory: "/a/b/.." gives "/a/", not "/a".
  if (trailingSlash && !result.ends_with('/')) result += '/';
  return result;
}

std::string join(const Parts& parts) {
  std::string text;
  if (parts.scheme) text.append(*parts.scheme).append(":");
  if (parts.authority) text.append("//").append(*parts.authority);
  text += parts.path;
  if (parts.query) text.append("?").append(*parts.query);
  if (parts.fragment) text.append("#").append(*parts.fragment);
  return text;
}

// Reference resolution of RFC 3986, section 5.2.
std::string resolve(std::string_view reference, std::string_view baseText) {
  // t collects the result. The first part present in the reference decides how much is taken over
  // from the base.
  Parts r = split(reference), base = split(baseText), t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = base.path;
        // An empty reference path keeps the base path, and the base query too unless the reference
        // has its own.
        t.query = r.query ? r.query : base.query;
      } else {
        if (r.path.starts_with('/')) {
          t.path = removeDotSegments(r.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) merged = std::string("/").append(r.path);
          else {
            auto slash = base.path.rfind('/');
            // The last segment of the base path is replaced: base path "/a/b" with reference
            // "../c" merges to "/a/../c", which then reduces to "/c".
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The base's fragment is not inherited in any of the cases.
  t.fragment = r.fragment;
  return join(t);
}

// Copies a percent sign without two hex digits behind it unchanged instead of failing.
std::string percentDecode(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && isHex(text[i + 1]) && isHex(text[i + 2])) {
      result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      result += text[i];
    }
  }
  return result;
}

const KeyType& urlKeys() {
  static support::Immortal<const KeyType> keys("URL.CodingKeys", std::vector<std::string>{"relative", "base"});
  return keys.get();
}

} // namespace

// The base moves into a shared, constant object, so it cannot change under the URLs that refer to
// it.
std::optional<URL> URL::parse(std::string_view text, std::optional<URL> base) {
  if (!wellFormed(text)) return std::nullopt;
  return URL(std::string(text), base ? std::make_shared<const URL>(std::move(*base)) : nullptr);
}

URL URL::fileURL(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::strchr("-._~/!$&'()*+,;=:@", c)) {
      text += c;
    } else {
      // The percent sign, question mark and hash are escaped too; left bare, they would be read as
      // an escape, a query or a fragment. A space, 0x20, becomes "%20".
      text += '%';
      text += digits[byte >> 4];
      text += digits[byte & 0xF];
    }
  }
  return URL(std::move(text), nullptr);
}

std::string URL::absoluteString() const {
  if (!base_) return relative_;
  // Recurses until a URL without a base, whose text is used verbatim, dot segments included.
  return resolve(relative_, base_->absoluteString());
}

std::string URL::scheme() const { return split(absoluteString()).scheme.value_or(""); }

// Splits before decoding, so an escaped "%3F" stays in the path and does not start a query.
std::string URL::path() const { return percentDecode(split(absoluteString()).path); }

bool URL::operator==(const URL& other) const {
  if (relative_ != other.relative_) return false;
  if (!base_ || !other.base_) return !base_ && !other.base_;
  return *base_ == *other.base_;
}

void URL::encode(Encoder& encoder) const {
  auto container = encoder.container(urlKeys());
  container->encode(relative_, "relative");
  if (base_) container->encode(*base_, "base");
}

URL URL::decode(Decoder& decoder) {
  auto container = decoder.container(urlKeys());
  auto relative = container->decode<std::string>("relative");
  auto base = container->decodeIfPresent<URL>("base");
  // Received text gets the same check as any other, and a failure surfaces as a decoding error.
  auto url = parse(relative, std::move(base));
  if (!url) throw DecodingError::dataCorrupted({container->codingPath(), "Invalid URL string."});
  return *url;
}

} // namespace ZVXPC
