/*
 * Turns paths and file URLs into one normal form and back into escaped text. Both ways in end in
 * fromPath, which makes the path absolute, resolves its parents and trims it; fromString first
 * checks scheme and host, cuts the query and decodes. Equal stored paths give the same escaped
 * text, so entries can be compared as strings.
 */
#include "sharedfilelist/FileURL.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace sharedfilelist {
namespace {

bool isUnescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  // '%', '?' and '#' are not in the set, so a name holding them survives the trip through
  // absoluteString and fromString.
  return std::string_view("-._~/!$&'()*+,:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::filesystem::path currentDirectory() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::filesystem::path("/") : cwd;
}

// "x/.." names the parent of wherever x leads, which is not the folder before x
// when x is a symbolic link. So the path up to its last ".." is resolved by
// the file system where it exists; the rest, and a path that does not exist,
// is folded as text.
std::filesystem::path resolvingParents(const std::filesystem::path& path) {
  std::size_t count = 0, lastParent = 0;
  for (const auto& part : path) {
    ++count;
    if (part == "..")
      lastParent = count;
  }
  if (lastParent == 0)
    return path;
  std::filesystem::path head, tail;
  std::size_t index = 0;
  // For /a/link/../b the last ".." is part 4, so head is /a/link/.. and tail is b; with link
  // leading to /x/y the result is /x/b.
  for (const auto& part : path)
    (++index <= lastParent ? head : tail) /= part;
  char* real = ::realpath(head.c_str(), nullptr);
  if (!real)
    return path;
  std::filesystem::path resolved(real);
  std::free(real);
  return resolved / tail;
}

} // namespace

FileURL FileURL::fromPath(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (!p.is_absolute())
    p = currentDirectory() / p;
  std::string normal = resolvingParents(p).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/')
    normal.pop_back();
  return FileURL(std::move(normal));
}

std::optional<FileURL> FileURL::fromString(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.size() < scheme.size())
    return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i])
      return std::nullopt;
  }
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  auto host = url.substr(0, slash);
  if (!host.empty() && host != "localhost")
    return std::nullopt;
  auto path = url.substr(slash);
  // Cut before decoding, so that an escaped %3F or %23 stays part of the path.
  path = path.substr(0, path.find_first_of("?#"));
  return fromPath(percentDecode(path));
}

std::string FileURL::absoluteString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that a byte such as 0xE9 shifts to 14 and gives %E9 instead of a negative index.
  for (unsigned char c : path_) {
    if (isUnescaped(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::string FileURL::lastPathComponent() const {
  if (path_ == "/")
    return path_;
  return path_.substr(path_.rfind('/') + 1);
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: %41 gives 4 * 16 + 1 = 65, 'A', while a trailing %4 is
    // copied. Output is not scanned again, so %2541 becomes %41.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

} // namespace sharedfilelist
