#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fskit {

// An absolute URL (scheme ":" hierarchical part) as FSKit hands it to a file
// system, kept as its text; only the parts a file system reads are offered.
class URL {
public:
  // Nothing for text that has no scheme.
  static std::optional<URL> parse(std::string_view text);

  const std::string& absoluteString() const noexcept { return text_; }
  std::string scheme() const;
  // The host of the authority with its percent escapes left in; nothing when
  // the URL has no authority or an empty host.
  std::optional<std::string> host() const;

  bool operator==(const URL&) const = default;

private:
  explicit URL(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

} // namespace fskit
