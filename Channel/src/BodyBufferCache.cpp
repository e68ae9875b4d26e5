/*
 * Hands out malloc'd storage for message bodies and recycles the large blocks. Storage from take()
 * ends in giveBack(), through a Block's destructor or through the region made from it, and is kept
 * or freed there. The mutex guards the idle list and its byte total, which must change together.
 */
#include "BodyBufferCache.h"

#include <bit>
#include <cstdlib>
#include <utility>

namespace ZVChannel {

BodyBufferCache::Block::Block(std::byte* base, std::size_t capacity, std::weak_ptr<BodyBufferCache> home)
    : base_(base), capacity_(capacity), home_(std::move(home)) {}

BodyBufferCache::Block::Block(Block&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      home_(std::move(other.home_)) {}

BodyBufferCache::Block& BodyBufferCache::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    // The old storage leaves through this local, whose destructor gives it back once the new
    // members are in place.
    Block dropped(std::move(*this));
    base_ = std::exchange(other.base_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    home_ = std::move(other.home_);
  }
  return *this;
}

BodyBufferCache::Block::~Block() {
  if (base_ != nullptr) giveBack(home_, base_, capacity_);
}

DiscontiguousData::RegionRef BodyBufferCache::Block::intoRegion(std::size_t size) && {
  std::byte* base = std::exchange(base_, nullptr);
  const std::size_t capacity = std::exchange(capacity_, 0);
  std::weak_ptr<BodyBufferCache> home = std::move(home_);
  try {
    // The deleter carries the capacity because the region knows only the body's size, and
    // giveBack() sorts by capacity.
    return std::make_shared<DiscontiguousData::Buffer>(
        base, size, [home, capacity](void* storage, std::size_t) {
          giveBack(home, static_cast<std::byte*>(storage), capacity);
        });
  } catch (...) {
    giveBack(home, base, capacity);
    throw;
  }
}

// Room for every block the budget allows, so that giving one back never
// allocates (it runs in destructors).
BodyBufferCache::BodyBufferCache() { idle_.reserve(kBudget / kSmallest); }

std::shared_ptr<BodyBufferCache> BodyBufferCache::make() {
  return std::shared_ptr<BodyBufferCache>(new BodyBufferCache());
}

BodyBufferCache::Block BodyBufferCache::take(std::size_t size) {
  // Small bodies and ones too large to keep are malloc's business.
  const bool cached = size >= kSmallest && size <= kBudget;
  // 100,000 bytes become 131,072; kBudget is itself a power of two, so rounding never exceeds it.
  const std::size_t capacity = cached ? std::bit_ceil(size) : size;
  if (cached) {
    std::lock_guard guard(lock_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->capacity() != capacity) continue;
      Block block = std::move(*it);
      // The moved-from entry is empty, so erasing it does not call giveBack(), which would take
      // the held lock again.
      idle_.erase(std::next(it).base());
      idleBytes_ -= capacity;
      return block;
    }
  }
  auto* base = static_cast<std::byte*>(std::malloc(capacity));
  if (base == nullptr) return {};
  return Block(base, capacity, weak_from_this());
}

std::size_t BodyBufferCache::cachedBytes() const {
  std::lock_guard guard(lock_);
  return idleBytes_;
}

BodyBufferCache::~BodyBufferCache() {
  // The idle blocks point back at this cache, which is expiring: they free.
  std::vector<Block> idle = std::move(idle_);
}

void BodyBufferCache::giveBack(const std::weak_ptr<BodyBufferCache>& home, std::byte* base, std::size_t capacity) {
  const bool cacheable = capacity >= kSmallest && capacity <= kBudget && std::has_single_bit(capacity);
  if (cacheable) {
    if (std::shared_ptr<BodyBufferCache> cache = home.lock()) {
      // Declared after cache, so the mutex is unlocked before what may be the last reference
      // drops.
      std::lock_guard guard(cache->lock_);
      // With 3 MiB idle, a 1 MiB block still fits; a 2 MiB block is freed.
      if (cache->idleBytes_ + capacity <= kBudget) {
        cache->idle_.push_back(Block(base, capacity, home));
        cache->idleBytes_ += capacity;
        return;
      }
    }
  }
  std::free(base);
}

} // namespace ZVChannel
