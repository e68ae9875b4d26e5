/*
 * Stores a menu item's texts and action; performing it passes the item itself to the action, and
 * does nothing when disabled or without one.
 */
#include "findersync/MenuItem.h"

namespace findersync {

MenuItem::MenuItem(std::string title, std::string selector, Action action, std::string keyEquivalent)
    : title_(std::move(title)), selector_(std::move(selector)), action_(std::move(action)),
      keyEquivalent_(std::move(keyEquivalent)) {}

void MenuItem::perform() const {
  if (enabled_ && action_) action_(*this);
}

} // namespace findersync
