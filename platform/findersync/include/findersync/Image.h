#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace findersync {

// An image loaded from a file: a PNG, or an icon file (icns) that holds one.
class Image {
public:
  // No image when the file cannot be read or holds no PNG picture.
  static std::optional<Image> contentsOfFile(const std::string& path);

  const std::string& path() const noexcept { return path_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }

  bool operator==(const Image&) const = default;

private:
  std::string path_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

} // namespace findersync
