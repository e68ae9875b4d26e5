#pragma once

#include "sharedfilelist/Item.h"

#include <optional>

namespace sharedfilelist {

// Where an inserted URL goes: before the first item, or right after an item of
// an earlier snapshot.
class InsertPosition {
public:
  static InsertPosition beforeFirst() { return InsertPosition(std::nullopt); }
  static InsertPosition after(const Item& item) { return InsertPosition(item); }

  const std::optional<Item>& anchor() const noexcept { return anchor_; }

private:
  explicit InsertPosition(std::optional<Item> anchor) : anchor_(std::move(anchor)) {}
  std::optional<Item> anchor_;
};

} // namespace sharedfilelist
