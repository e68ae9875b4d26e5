/*
 * Adds and removes entries in the sidebar's favourite items or favourite volumes list. Both
 * operations open the list that the sidebar type selects and work from a snapshot of it, and both
 * return false when the list cannot be opened or read.
 */
#include "shelfctl/ShelfctlManager.h"

#include "shelfctl/CanonicalEquivalence.h"

#include "sharedfilelist/SharedFileList.h"

#include <cstdlib>

namespace shelfctl {
namespace {

sharedfilelist::ListKind kindOf(SidebarListType type) {
  return type == SidebarListType::favorites ? sharedfilelist::ListKind::favoriteItems
                                            : sharedfilelist::ListKind::favoriteVolumes;
}

} // namespace

bool FavoritesHelper::addItem(const sharedfilelist::FileURL& url, SidebarListType to) {
  auto list = sharedfilelist::SharedFileList::create(kindOf(to));
  if (!list)
    return false;
  auto snapshot = list->copySnapshot();
  if (!snapshot)
    return false;
  if (snapshot->empty()) {
    auto item = list->insertItemURL(url, sharedfilelist::InsertPosition::beforeFirst());
    std::exit(item ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  return list->insertItemURL(url, sharedfilelist::InsertPosition::after(snapshot->back())).has_value();
}

bool FavoritesHelper::removeItem(const sharedfilelist::FileURL& url, SidebarListType from) {
  auto list = sharedfilelist::SharedFileList::create(kindOf(from));
  if (!list)
    return false;
  auto snapshot = list->copySnapshot();
  if (!snapshot)
    return false;
  const std::string name = url.lastPathComponent();
  // Entries match by display name, not by full path, so the folder holding the item plays no part.
  // A match whose removal fails does not end the search; a later entry of the same name is tried.
  for (const auto& item : *snapshot) {
    if (canonicallyEquivalent(item.displayName(), name) && list->removeItem(item))
      return true;
  }
  return false;
}

} // namespace shelfctl
