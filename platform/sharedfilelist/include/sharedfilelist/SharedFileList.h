#pragma once

#include "sharedfilelist/FileURL.h"
#include "sharedfilelist/InsertPosition.h"
#include "sharedfilelist/Item.h"
#include "sharedfilelist/ListKind.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace sharedfilelist {

// A sidebar list kept in a file of "<url>[ <label>]" lines. Every change reads,
// edits and replaces the file under an exclusive lock, so that concurrent
// programs never lose each other's lines; lines that are not items (blank ones)
// are kept as they are.
class SharedFileList {
public:
  // The list of a kind for the current user; nullopt when the user's
  // configuration directory cannot be found.
  static std::optional<SharedFileList> create(ListKind kind);

  // Favorites: $XDG_CONFIG_HOME/gtk-3.0/bookmarks; locations:
  // $XDG_CONFIG_HOME/shelfctl/locations. XDG_CONFIG_HOME defaults to ~/.config.
  static std::optional<std::filesystem::path> defaultPath(ListKind kind);

  explicit SharedFileList(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const noexcept { return file_; }

  // The items in list order; empty when the file does not exist yet, nullopt
  // when it cannot be read.
  std::optional<std::vector<Item>> copySnapshot() const;

  // Inserts the URL at the position. A URL already in the list is moved there
  // instead of being added twice. An anchor that has left the list puts the URL
  // at the end. Returns the inserted item, or nullopt when the file could not
  // be written.
  std::optional<Item> insertItemURL(const FileURL& url, const InsertPosition& position);

  // Removes the item; false when it is no longer in the list or the file could
  // not be written.
  bool removeItem(const Item& item);

private:
  std::filesystem::path file_;
};

} // namespace sharedfilelist
