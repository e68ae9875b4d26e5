/*
 * Appends a menu item built in place from the moved arguments and returns a reference to the
 * stored element.
 */
#include "findersync/Menu.h"

namespace findersync {

MenuItem& Menu::addItemWithTitle(std::string title, std::string selector, MenuItem::Action action,
                                 std::string keyEquivalent) {
  return items_.emplace_back(std::move(title), std::move(selector), std::move(action), std::move(keyEquivalent));
}

} // namespace findersync
