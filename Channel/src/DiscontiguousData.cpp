/*
 * Holds a byte sequence as an ordered list of shared, read-only regions, so that joining and
 * slicing pass references around and leave the bytes where they are. A region is either a Buffer,
 * which holds a block of memory and the deallocator that releases it, or a RegionSlice, which
 * shows part of another region. Bytes are copied on the way in by copying, and on the way out by
 * gather and copyOut. Bounds outside the data end in fatalError and are not clamped.
 */
#include "ZVChannel/DiscontiguousData.h"

namespace ZVChannel {

namespace {

// A window on another region. The window always refers to a plain region,
// never to another window, so slicing a slice does not build chains.
class RegionSlice final : public DiscontiguousData::Region {
public:
  RegionSlice(DiscontiguousData::RegionRef region, std::size_t lower, std::size_t upper)
      : region_(std::move(region)), lower_(lower), upper_(upper) {}

  std::span<const std::byte> bytes() const override {
    return region_->bytes().subspan(lower_, upper_ - lower_);
  }

  // Bounds count from the start of the region passed in, and an empty window is refused, so
  // callers must deal with an empty range first. If that region is itself a window on bytes 10 to
  // 50 of its base, asking for 5 to 8 gives 15 to 18 on the same base.
  static DiscontiguousData::RegionRef make(const DiscontiguousData::RegionRef& region,
                                           std::ptrdiff_t lower, std::ptrdiff_t upper) {
    if (lower < 0 || upper > region->count() || lower >= upper) fatalError("Fatal error");
    auto l = static_cast<std::size_t>(lower);
    auto u = static_cast<std::size_t>(upper);
    if (auto* slice = dynamic_cast<const RegionSlice*>(region.get()))
      return std::make_shared<RegionSlice>(slice->region_, slice->lower_ + l, slice->lower_ + u);
    return std::make_shared<RegionSlice>(region, l, u);
  }

private:
  // Shared ownership keeps the underlying region, and so its memory, alive for as long as the
  // window exists.
  DiscontiguousData::RegionRef region_;
  std::size_t lower_;
  std::size_t upper_;
};

} // namespace

DiscontiguousData::Buffer::Buffer(const void* base, std::size_t size, Deallocator deallocator)
    : base_(static_cast<const std::byte*>(base)), size_(size), deallocator_(std::move(deallocator)) {
  if (base == nullptr) fatalError("Fatal error");
}

DiscontiguousData::Buffer::~Buffer() {
  // Without a deallocator the memory is left alone, so its owner must keep it valid for the
  // region's whole life.
  if (deallocator_) deallocator_(const_cast<std::byte*>(base_), size_);
}

DiscontiguousData::RegionRef DiscontiguousData::Buffer::copying(std::span<const std::byte> bytes) {
  return adopting(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

DiscontiguousData::RegionRef DiscontiguousData::Buffer::copying(std::string_view text) {
  return copying(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

DiscontiguousData::RegionRef DiscontiguousData::Buffer::adopting(std::vector<std::byte> bytes) {
  // The vector lives inside the deallocator, so its storage stays put for the
  // region's life and is released with it.
  auto owner = std::make_shared<std::vector<std::byte>>(std::move(bytes));
  // An empty vector may return null from data(), which Buffer refuses; reserving one byte gives it
  // a real address while the size stays 0.
  if (owner->empty()) owner->reserve(1);
  const void* base = owner->data();
  std::size_t size = owner->size();
  return std::make_shared<Buffer>(base, size, [owner](void*, std::size_t) mutable { owner.reset(); });
}

// Fits only memory obtained from malloc or its relatives, because it ends in free.
DiscontiguousData::Deallocator DiscontiguousData::freeDeallocator() {
  return [](void* base, std::size_t) { std::free(base); };
}

DiscontiguousData::DiscontiguousData(const std::vector<RegionRef>& regions) { append(regions); }

DiscontiguousData::DiscontiguousData(std::initializer_list<RegionRef> regions) {
  regions_.reserve(regions.size());
  for (const auto& region : regions) append(region);
}

DiscontiguousData DiscontiguousData::wrapping(const void* base, std::size_t size,
                                              Deallocator deallocator) {
  DiscontiguousData data;
  data.append(base, size, std::move(deallocator));
  return data;
}

void DiscontiguousData::append(const RegionRef& region) {
  // Null and zero-length regions are left out, so walks over the list meet only regions that hold
  // bytes.
  if (region && region->count() > 0) regions_.push_back(region);
}

void DiscontiguousData::append(const std::vector<RegionRef>& regions) {
  regions_.reserve(regions_.size() + regions.size());
  for (const auto& region : regions) append(region);
}

void DiscontiguousData::append(const void* base, std::size_t size, Deallocator deallocator) {
  // With size 0 the append below drops the region, so the deallocator runs as this function
  // returns.
  auto region = std::make_shared<Buffer>(base, size, std::move(deallocator));
  append(region);
}

std::ptrdiff_t DiscontiguousData::count() const {
  std::ptrdiff_t total = 0;
  for (const auto& region : regions_)
    if (__builtin_add_overflow(total, region->count(), &total)) fatalError("Fatal error");
  return total;
}

DiscontiguousData DiscontiguousData::slice(std::ptrdiff_t from) const {
  std::ptrdiff_t total = count();
  if (from > total) fatalError("Fatal error");
  return slice(from, total);
}

// Shares whole regions in the middle and windows only the ends. With regions of 4, 6 and 5 bytes,
// slice(2, 12) takes bytes 2 to 4 of the first, all of the second and bytes 0 to 2 of the third,
// 10 bytes in all.
DiscontiguousData DiscontiguousData::slice(std::ptrdiff_t lower, std::ptrdiff_t upper) const {
  if (lower < 0 || upper > count() || lower > upper) fatalError("Fatal error");
  DiscontiguousData result;
  if (lower == upper) return result;

  std::size_t index = 0;
  std::ptrdiff_t offset = lower;
  // Stays inside the list because lower is below upper, which is at most count(); an offset equal
  // to a region's size belongs to the next region.
  while (offset >= regions_[index]->count()) {
    offset -= regions_[index]->count();
    ++index;
  }
  // Measured from the start of the first region touched, not from lower, so it can be compared
  // with that region's count and serve as the window's upper bound.
  std::ptrdiff_t remaining = offset + (upper - lower);
  if (remaining <= regions_[index]->count()) {
    result.regions_.push_back(RegionSlice::make(regions_[index], offset, remaining));
    return result;
  }
  result.regions_.push_back(RegionSlice::make(regions_[index], offset, regions_[index]->count()));
  remaining -= regions_[index]->count();
  ++index;
  while (remaining > regions_[index]->count()) {
    result.regions_.push_back(regions_[index]);
    remaining -= regions_[index]->count();
    ++index;
  }
  // A whole last region is kept as it is rather than wrapped in a full-size window.
  if (remaining == regions_[index]->count())
    result.regions_.push_back(regions_[index]);
  else
    result.regions_.push_back(RegionSlice::make(regions_[index], 0, remaining));
  return result;
}

std::vector<std::byte> DiscontiguousData::gather() const {
  std::vector<std::byte> joined;
  joined.reserve(static_cast<std::size_t>(count()));
  for (const auto& region : regions_) {
    auto bytes = region->bytes();
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  if (joined.size() != static_cast<std::size_t>(count())) fatalError("Fatal error");
  return joined;
}

// Skips regions until offset falls inside one, then copies across as many as size needs. With
// regions of 4 and 6 bytes, offset 3 and size 5, it takes 1 byte from the first and 4 from the
// second.
void DiscontiguousData::copyOut(std::ptrdiff_t offset, void* destination, std::size_t size) const {
  std::ptrdiff_t end = 0;
  if (offset < 0 || __builtin_add_overflow(offset, static_cast<std::ptrdiff_t>(size), &end) ||
      end > count())
    fatalError("Fatal error");
  auto* out = static_cast<std::byte*>(destination);
  for (const auto& region : regions_) {
    if (size == 0) break;
    auto bytes = region->bytes();
    if (offset >= static_cast<std::ptrdiff_t>(bytes.size())) {
      offset -= static_cast<std::ptrdiff_t>(bytes.size());
      continue;
    }
    std::size_t take = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(out, bytes.data() + offset, take);
    out += take;
    size -= take;
    // Only the first region copied from is entered part-way; those after it are read from their
    // start.
    offset = 0;
  }
}

} // namespace ZVChannel
