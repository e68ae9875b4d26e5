#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sharedfilelist {

// A text file read and replaced as a whole, one entry per line. Lines keep
// their own endings, so that a rewrite gives back every line it did not
// change byte for byte, and the file keeps ending with a newline or without.
class ListFile {
public:
  struct Line {
    std::string text;   // without its line ending ("\r\n" or "\n")
    std::string ending; // as read; empty for a new line, which takes the file's
  };

  explicit ListFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The file's lines; empty when it does not exist, nullopt when it cannot be
  // read. Needs no lock: writers replace the file by renaming, so a reader sees
  // one whole version.
  std::optional<std::vector<Line>> read() const;

  // Under an exclusive lock, reads the lines, lets `edit` change them and
  // replaces the file with the result, keeping its mode, owner and group.
  // `edit` returns false to leave the file as it is. Returns false when `edit`
  // declined or anything failed; the file is then unchanged.
  bool update(const std::function<bool(std::vector<Line>&)>& edit);

private:
  // The file that really holds the list: symbolic links are followed, also to
  // a target that does not exist yet, so that writing keeps the link. Nullopt
  // for a chain of links that does not end.
  std::optional<std::filesystem::path> target() const;

  std::filesystem::path path_;
};

} // namespace sharedfilelist
