#pragma once

#include "findersync/MenuItem.h"

#include <deque>
#include <string>

namespace findersync {

class Menu {
public:
  explicit Menu(std::string title) : title_(std::move(title)) {}

  const std::string& title() const noexcept { return title_; }
  const std::deque<MenuItem>& items() const noexcept { return items_; }

  // The returned item stays valid as long as the menu.
  MenuItem& addItemWithTitle(std::string title, std::string selector, MenuItem::Action action,
                             std::string keyEquivalent);

private:
  std::string title_;
  std::deque<MenuItem> items_;
};

} // namespace findersync
