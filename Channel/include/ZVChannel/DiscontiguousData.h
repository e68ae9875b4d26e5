#pragma once

#include "log/FatalError.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZVChannel {

// An ordered list of immutable byte regions. Messages are assembled from and
// taken apart into regions by reference; only a contiguous view over two or
// more regions copies bytes. Copies share regions; a value is not written from
// two threads at once, but values sharing regions may be read anywhere.
class DiscontiguousData {
public:
  // Read-only bytes that live as long as the region.
  class Region {
  public:
    virtual ~Region() = default;
    virtual std::span<const std::byte> bytes() const = 0;
    std::ptrdiff_t count() const { return static_cast<std::ptrdiff_t>(bytes().size()); }
  };
  using RegionRef = std::shared_ptr<const Region>;

  // Frees a buffer handed in from outside when its region goes away.
  using Deallocator = std::function<void(void* base, std::size_t size)>;

  // A byte buffer owned by its region; the deallocator (if any) runs on release.
  class Buffer final : public Region {
  public:
    Buffer(const void* base, std::size_t size, Deallocator deallocator);
    ~Buffer() override;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::span<const std::byte> bytes() const override { return {base_, size_}; }

    // A region holding a copy of the given bytes.
    static RegionRef copying(std::span<const std::byte> bytes);
    static RegionRef copying(std::string_view text);
    // A region that takes over a vector's storage without copying.
    static RegionRef adopting(std::vector<std::byte> bytes);

  private:
    const std::byte* base_;
    std::size_t size_;
    Deallocator deallocator_;
  };

  DiscontiguousData() = default;
  explicit DiscontiguousData(const std::vector<RegionRef>& regions);
  DiscontiguousData(std::initializer_list<RegionRef> regions);

  // count bytes from the general allocator, zero-filled when asked, then handed
  // to initializer(std::span<std::byte>). An initializer that throws frees the
  // buffer and the error propagates.
  template <class Initializer>
  static DiscontiguousData allocate(std::ptrdiff_t count, bool zero, Initializer&& initializer) {
    DiscontiguousData data;
    data.append(count, zero, std::forward<Initializer>(initializer));
    return data;
  }
  // The same for one record of type T, filled through initializer(T&).
  template <class T, class Initializer>
  static DiscontiguousData allocate(bool zero, Initializer&& initializer) {
    DiscontiguousData data;
    data.append<T>(zero, std::forward<Initializer>(initializer));
    return data;
  }
  // Wraps an existing buffer without copying; deallocator runs when the region goes.
  static DiscontiguousData wrapping(const void* base, std::size_t size, Deallocator deallocator);

  void append(const RegionRef& region);
  void append(const std::vector<RegionRef>& regions);
  void append(const DiscontiguousData& other) { append(other.regions_); }
  void append(const void* base, std::size_t size, Deallocator deallocator);

  template <class Initializer>
  void append(std::ptrdiff_t count, bool zero, Initializer&& initializer) {
    if (count < 0) fatalError();
    auto size = static_cast<std::size_t>(count);
    std::unique_ptr<std::byte, FreeDeleter> memory(
        static_cast<std::byte*>(std::malloc(size == 0 ? 1 : size)));
    if (!memory) throw std::bad_alloc();
    if (zero) std::memset(memory.get(), 0, size);
    std::forward<Initializer>(initializer)(std::span<std::byte>(memory.get(), size));
    if (size == 0) return;
    append(std::make_shared<Buffer>(memory.release(), size, freeDeallocator()));
  }

  template <class T, class Initializer>
  void append(bool zero, Initializer&& initializer) {
    static_assert(std::is_trivially_copyable_v<T>);
    append(static_cast<std::ptrdiff_t>(sizeof(T)), zero,
           [&](std::span<std::byte> bytes) {
             T record;
             std::memcpy(&record, bytes.data(), sizeof(T));
             std::forward<Initializer>(initializer)(record);
             std::memcpy(bytes.data(), &record, sizeof(T));
           });
  }

  const std::vector<RegionRef>& regions() const { return regions_; }
  std::ptrdiff_t count() const;
  bool isEmpty() const { return regions_.empty(); }

  // The bytes [lower, upper) as slices of this value's regions, no bytes copied.
  // A range outside the bytes is a fatal error.
  DiscontiguousData slice(std::ptrdiff_t lower, std::ptrdiff_t upper) const;
  // The bytes from offset to the end.
  DiscontiguousData slice(std::ptrdiff_t from) const;

  // Calls body with one contiguous view of all the bytes; copies only when there
  // are two or more regions.
  template <class Body>
  decltype(auto) withUnsafeBytes(Body&& body) const {
    if (regions_.empty()) return std::forward<Body>(body)(std::span<const std::byte>());
    if (regions_.size() == 1) return std::forward<Body>(body)(regions_.front()->bytes());
    std::vector<std::byte> joined = gather();
    return std::forward<Body>(body)(std::span<const std::byte>(joined));
  }

  // Reads one record of type T at a byte offset (no alignment needed) and
  // passes the copy to body. A record that leaves the bytes is a fatal error.
  template <class T, class Body>
  decltype(auto) withUnsafeValue(std::ptrdiff_t offset, Body&& body) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value = read<T>(offset);
    return std::forward<Body>(body)(value);
  }

  template <class T>
  T read(std::ptrdiff_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    copyOut(offset, &value, sizeof(T));
    return value;
  }

  // The bytes as one vector (a copy), mainly for tests and small payloads.
  std::vector<std::byte> bytes() const { return gather(); }

private:
  struct FreeDeleter {
    void operator()(std::byte* p) const { std::free(p); }
  };
  static Deallocator freeDeallocator();

  std::vector<std::byte> gather() const;
  void copyOut(std::ptrdiff_t offset, void* destination, std::size_t size) const;

  std::vector<RegionRef> regions_;
};

} // namespace ZVChannel
