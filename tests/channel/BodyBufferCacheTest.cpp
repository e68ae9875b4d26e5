/*
 * Checks how body storage is recycled: a block taken from the cache becomes a region, and when its
 * last holder lets go the storage returns to the cache or is freed. The tests cover size rounding,
 * the budget and storage that outlives the cache.
 */
#include "BodyBufferCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using ZVChannel::BodyBufferCache;

constexpr std::size_t kMiB = 1u << 20;

TEST(BodyBufferCache, KeepsReleasedStorageForTheNextBodyOfItsClass) {
  auto cache = BodyBufferCache::make();
  BodyBufferCache::Block block = cache->take(kMiB);
  ASSERT_TRUE(block);
  std::byte* first = block.data();
  {
    auto region = std::move(block).intoRegion(1000);
    EXPECT_FALSE(block);
    EXPECT_EQ(region->bytes().data(), first);
    // The region shows only the 1000 bytes asked for but still owns the whole block, so a full MiB
    // returns to the cache.
    EXPECT_EQ(region->bytes().size(), 1000u);
    EXPECT_EQ(cache->cachedBytes(), 0u);
  }
  EXPECT_EQ(cache->cachedBytes(), kMiB);

  // 700 KiB rounds up to 1 MiB and reuses the first block; 200 KiB rounds up to 256 KiB and
  // cannot.
  BodyBufferCache::Block again = cache->take(700 * 1024); // same power-of-two class
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(cache->cachedBytes(), 0u);
  BodyBufferCache::Block other = cache->take(200 * 1024);
  EXPECT_NE(other.data(), first);
  EXPECT_EQ(other.capacity(), 256u * 1024);
}

TEST(BodyBufferCache, KeepsOnlyMidSizedBodies) {
  constexpr std::size_t small = BodyBufferCache::kSmallest;
  constexpr std::size_t budget = BodyBufferCache::kBudget;
  struct Case {
    std::size_t size;
    std::size_t capacity;
    bool kept;
  };
  // Sizes from the smallest to the budget round up to a power of two and are kept. Outside that
  // range the capacity is exactly the size, and the storage is not kept.
  for (Case c : {Case{100, 100, false}, Case{small - 1, small - 1, false}, Case{small, small, true},
                 Case{small + 1, 2 * small, true}, Case{budget, budget, true}, Case{budget + 1, budget + 1, false}}) {
    SCOPED_TRACE(c.size);
    auto cache = BodyBufferCache::make();
    {
      BodyBufferCache::Block block = cache->take(c.size);
      ASSERT_TRUE(block);
      EXPECT_EQ(block.capacity(), c.capacity);
      std::memset(block.data(), 0xA5, c.capacity); // all of it is ours
    }
    EXPECT_EQ(cache->cachedBytes(), c.kept ? c.capacity : 0u);
  }
}

TEST(BodyBufferCache, KeepsNoMoreThanItsBudget) {
  auto cache = BodyBufferCache::make();
  std::vector<ZVChannel::DiscontiguousData::RegionRef> live;
  // Two blocks more than the budget holds, all alive together so that none is reused.
  const std::size_t count = BodyBufferCache::kBudget / kMiB + 2;
  for (std::size_t i = 0; i < count; ++i) live.push_back(cache->take(kMiB).intoRegion(kMiB));
  live.clear();
  EXPECT_EQ(cache->cachedBytes(), BodyBufferCache::kBudget);
}

// The reader's cache goes with its medium while replies live on; their
// storage must stay readable and then be freed, not given back.
TEST(BodyBufferCache, StorageOutlivingItsCacheIsFreedByItsLastHolder) {
  auto cache = BodyBufferCache::make();
  BodyBufferCache::Block block = cache->take(kMiB);
  std::memset(block.data(), 0x3C, kMiB);
  auto region = std::move(block).intoRegion(kMiB);
  // Never turned into a region, so this also covers a plain block released after its cache.
  BodyBufferCache::Block idle = cache->take(kMiB);
  cache.reset();
  EXPECT_EQ(region->bytes()[kMiB - 1], std::byte{0x3C});
  region.reset();
  // Leaks or a write into freed storage show under the sanitizers.
}

} // namespace
