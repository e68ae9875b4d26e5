#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sharedfilelist {

// A "file://" URL of an absolute, normalised path.
class FileURL {
public:
  // A relative path is taken from the current directory, as a file URL made
  // from a path would be. ".." is resolved through the file system where the
  // path up to it exists (the parent of a symbolic link's target), folded as
  // text otherwise; "." and trailing slashes are dropped.
  static FileURL fromPath(std::string_view path);

  // The path of a "file://" URL with an empty or "localhost" host; nullopt for
  // any other URL.
  static std::optional<FileURL> fromString(std::string_view url);

  const std::string& path() const noexcept { return path_; }

  // "file://" and the path, escaped so that the URL holds no space, control
  // character or non-ASCII byte and stays on one line of a list file.
  std::string absoluteString() const;

  // The file name of the path; "/" for the root.
  std::string lastPathComponent() const;

  bool operator==(const FileURL&) const = default;

private:
  explicit FileURL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Undoes %XX escapes; malformed escapes stay as they are.
std::string percentDecode(std::string_view text);

} // namespace sharedfilelist
