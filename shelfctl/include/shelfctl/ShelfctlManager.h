#pragma once

#include "shelfctl/SidebarListType.h"

#include "sharedfilelist/FileURL.h"

namespace shelfctl {

// Edits the sidebar lists.
struct FavoritesHelper {
  // Inserts the URL after the last item of the list; true when it was
  // inserted. On an empty list the URL becomes the first item and the process
  // ends at once, with status 0 when the insertion worked and 1 when not.
  static bool addItem(const sharedfilelist::FileURL& url, SidebarListType to);

  // Removes the first item whose display name is the URL's last path component
  // (canonically equivalent, case-sensitive); an item that cannot be removed is
  // passed over for the next one. True when an item was removed.
  static bool removeItem(const sharedfilelist::FileURL& url, SidebarListType from);
};

} // namespace shelfctl
