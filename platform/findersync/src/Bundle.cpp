/*
 * Looks up resource files by bare name in one folder and loads images from them. Image lookup goes
 * through the path lookup, so the same name checks apply to both.
 */
#include "findersync/Bundle.h"

#include <system_error>

namespace findersync {

Bundle::Bundle(std::filesystem::path bundlePath, std::filesystem::path resourcePath)
    : bundlePath_(std::move(bundlePath)), resourcePath_(std::move(resourcePath)) {}

std::optional<std::string> Bundle::pathForResource(const std::string& name) const {
  // A resource name is one file name inside the resource folder, never a path.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  const auto path = resourcePath_ / name;
  // With an error code, a failing file query yields false here instead of throwing, so the caller
  // simply gets no path.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path.string();
}

std::optional<Image> Bundle::imageForResource(const std::string& name) const {
  const auto path = pathForResource(name);
  if (!path) return std::nullopt;
  return Image::contentsOfFile(*path);
}

} // namespace findersync
