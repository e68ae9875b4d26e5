#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace fskit::kernel {

// Large buffers kept for reuse: a fresh megabyte per request costs the kernel
// a mapping, page faults and an unmapping each time, and under a hypervisor
// that takes freed memory back, its first touch again.
class BytePool {
public:
  explicit BytePool(std::size_t size, std::size_t kept = 32) : size_(size), kept_(kept) {}
  BytePool(const BytePool&) = delete;
  BytePool& operator=(const BytePool&) = delete;

  std::size_t size() const noexcept { return size_; }

  // A kept buffer, or a new one (its bytes not cleared) when none is free.
  std::unique_ptr<std::byte[]> take() {
    {
      std::lock_guard guard(lock_);
      if (!free_.empty()) {
        auto bytes = std::move(free_.back());
        free_.pop_back();
        return bytes;
      }
    }
    return std::make_unique_for_overwrite<std::byte[]>(size_);
  }

  void give(std::unique_ptr<std::byte[]> bytes) {
    std::lock_guard guard(lock_);
    if (free_.size() < kept_) free_.push_back(std::move(bytes));
  }

  // A buffer for several holders, given back when the last one lets go. The
  // pool outlives every buffer it shares.
  std::shared_ptr<std::byte[]> share() {
    return std::shared_ptr<std::byte[]>(take().release(),
                                        [this](std::byte* bytes) { give(std::unique_ptr<std::byte[]>(bytes)); });
  }

private:
  const std::size_t size_;
  const std::size_t kept_;
  std::mutex lock_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
};

} // namespace fskit::kernel
