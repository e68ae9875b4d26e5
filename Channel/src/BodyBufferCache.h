#pragma once

#include "ZVChannel/DiscontiguousData.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace ZVChannel {

// Keeps the storage of large message bodies for the next ones.
//
// Freeing a body of a megabyte or so back to malloc lets glibc trim the
// arena it came from (madvise), so the next body of that size faults in its
// pages again while the kernel copies into it, and every trim shoots down the
// TLBs of all the process's threads. With a few replies in flight at once that
// cost more than the copy itself. Bodies of kSmallest bytes and more therefore
// come in power-of-two blocks, and a released block is kept for the next body
// of its class while the cache holds less than kBudget bytes.
//
// Thread-safe: blocks are taken on the reader thread and released wherever
// the last reference to a message drops, also after the cache's owner is gone
// (the block is then freed).
class BodyBufferCache : public std::enable_shared_from_this<BodyBufferCache> {
public:
  static constexpr std::size_t kSmallest = 64 * 1024;
  static constexpr std::size_t kBudget = 4 * 1024 * 1024;

  // Storage for a body being filled; freed, or kept by its cache, unless it
  // was made into a region.
  class Block {
  public:
    Block() = default;
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();

    std::byte* data() const { return base_; }
    std::size_t capacity() const { return capacity_; }
    explicit operator bool() const { return base_ != nullptr; }

    // The first size bytes as a message region that gives the storage back
    // when the last reference to it drops.
    DiscontiguousData::RegionRef intoRegion(std::size_t size) &&;

  private:
    friend class BodyBufferCache;
    Block(std::byte* base, std::size_t capacity, std::weak_ptr<BodyBufferCache> home);

    std::byte* base_ = nullptr;
    std::size_t capacity_ = 0;
    std::weak_ptr<BodyBufferCache> home_;
  };

  static std::shared_ptr<BodyBufferCache> make();

  // A block of at least size bytes (size > 0); an empty block when memory is
  // short.
  Block take(std::size_t size);

  // Bytes kept for reuse right now.
  std::size_t cachedBytes() const;

  ~BodyBufferCache();

private:
  BodyBufferCache();

  // Keeps the block if it is of a cached class and there is room; frees it
  // otherwise.
  static void giveBack(const std::weak_ptr<BodyBufferCache>& home, std::byte* base, std::size_t capacity);

  mutable std::mutex lock_;
  std::vector<Block> idle_; // most recently released last: its bytes are likeliest cached
  std::size_t idleBytes_ = 0;
};

} // namespace ZVChannel
