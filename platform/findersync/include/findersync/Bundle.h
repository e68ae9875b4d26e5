#pragma once

#include "findersync/Image.h"

#include <filesystem>
#include <optional>
#include <string>

namespace findersync {

// An installed extension: where it lives and the folder of its resources.
class Bundle {
public:
  Bundle(std::filesystem::path bundlePath, std::filesystem::path resourcePath);

  const std::filesystem::path& bundlePath() const noexcept { return bundlePath_; }
  const std::filesystem::path& resourcePath() const noexcept { return resourcePath_; }

  // The path of a resource file by its full name ("logo.icns"), when it exists.
  std::optional<std::string> pathForResource(const std::string& name) const;
  // The image of a resource, or none when it is missing or no image.
  std::optional<Image> imageForResource(const std::string& name) const;

private:
  std::filesystem::path bundlePath_;
  std::filesystem::path resourcePath_;
};

} // namespace findersync
