/*
 * Fills a NodeTable with 20000 items, drops all but the first ten, and checks that its index slots
 * shrink while the ten remaining ids and items still find each other.
 */
#include "NodeTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace fskit::kernel {
namespace {

struct PlainItem final : FSItem {};

TEST(NodeTableTest, TheIndexesShrinkWithTheNodesTheyHold) {
  NodeTable table;
  table.setRoot(std::make_shared<PlainItem>());
  std::vector<FSItemRef> items;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 20000; ++i) {
    items.push_back(std::make_shared<PlainItem>());
    auto id = table.acquire(items.back());
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  const std::size_t full = table.indexSlots();
  // All but the first ten forgotten, then reclaimed: every index was full once.
  std::vector<FSItemRef> released;
  for (std::size_t i = 10; i < ids.size(); ++i) {
    // Each item was acquired once, so a count of 1 gives it up entirely.
    FSItemRef item = table.release(ids[i], 1);
    ASSERT_EQ(item, items[i]) << i;
    released.push_back(std::move(item));
  }
  for (const auto& item : released) table.reclaimed(item);

  EXPECT_LT(table.indexSlots(), 3u * 1024) << "of " << full;
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(table.item(ids[i]), items[i]) << i;
    // Acquiring an item the table still holds must return its former id.
    EXPECT_EQ(table.acquire(items[i]), ids[i]) << i;
  }
  EXPECT_EQ(table.item(ids[10]), nullptr);
}

} // namespace
} // namespace fskit::kernel
