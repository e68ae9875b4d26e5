#pragma once

#include <cstddef>

namespace support {

// An unordered container keeps its slots when its entries go, so a table that
// once held a million entries holds their index for good. One with eight
// times the slots its entries need is rebuilt for what is left: at most once
// per eightfold shrink, so the rebuilds cost no more than the erasures.
template <class Table>
void shrinkIndex(Table& table, std::size_t leastSlots = 1024) {
  if (table.bucket_count() > leastSlots && table.size() < table.bucket_count() / 8) table.rehash(0);
}

} // namespace support
