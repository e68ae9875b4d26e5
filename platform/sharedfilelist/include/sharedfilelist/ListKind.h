#pragma once

namespace sharedfilelist {

// The sidebar lists a program can open.
enum class ListKind {
  favoriteItems,   // the sidebar's favorites: the desktop's bookmarks file
  favoriteVolumes, // the sidebar's locations
};

} // namespace sharedfilelist
