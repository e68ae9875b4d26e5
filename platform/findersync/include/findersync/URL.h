#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace findersync {

// A file URL as Finder hands it over: an absolute path.
class URL {
public:
  // Trailing slashes are dropped (except for "/"), as a file URL's path has none.
  static URL fileURLWithPath(std::string_view path);

  const std::string& path() const noexcept { return path_; }
  bool hasPath() const noexcept { return !path_.empty(); }
  // "file://" and the path with every byte outside the path characters percent-encoded.
  std::string absoluteString() const;

  auto operator<=>(const URL&) const = default;

private:
  std::string path_;
};

} // namespace findersync
