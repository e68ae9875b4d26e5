#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sharedfilelist {

// A text file read and replaced as a whole, one entry per line.
class ListFile {
public:
  explicit ListFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The file's lines; empty when it does not exist, nullopt when it cannot be
  // read. Needs no lock: writers replace the file by renaming, so a reader sees
  // one whole version.
  std::optional<std::vector<std::string>> read() const;

  // Under an exclusive lock, reads the lines, lets `edit` change them and
  // replaces the file with the result. `edit` returns false to leave the file
  // as it is. Returns false when `edit` declined or anything failed; the file
  // is then unchanged.
  bool update(const std::function<bool(std::vector<std::string>&)>& edit);

private:
  // The file that really holds the list: a symbolic link is followed so that
  // replacing the file keeps the link.
  std::filesystem::path target() const;

  std::filesystem::path path_;
};

} // namespace sharedfilelist
