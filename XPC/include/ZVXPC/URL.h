#pragma once

#include "ZVXPC/Coding/Codable.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ZVXPC {

// A URL as its text relative to an optional base URL. On the wire a dictionary with
// "relative" and, when there is a base, "base" coded the same way.
class URL {
public:
  // Nothing for text that does not form a URL.
  static std::optional<URL> parse(std::string_view text, std::optional<URL> base = std::nullopt);
  // A file URL for an absolute path.
  static URL fileURL(std::string_view path);

  const std::string& relativeString() const noexcept { return relative_; }
  const URL* baseURL() const noexcept { return base_.get(); }
  // The relative text resolved against the base.
  std::string absoluteString() const;
  std::string scheme() const;
  // The path, percent-decoded.
  std::string path() const;
  bool isFileURL() const { return scheme() == "file"; }

  void encode(Encoder& encoder) const;
  static URL decode(Decoder& decoder);

  bool operator==(const URL& other) const;

private:
  URL(std::string relative, std::shared_ptr<const URL> base) : relative_(std::move(relative)), base_(std::move(base)) {}

  std::string relative_;
  std::shared_ptr<const URL> base_;
};

} // namespace ZVXPC
