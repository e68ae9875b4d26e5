/*
 * Checks how DiscontiguousData presents a list of separate byte regions as one run of bytes, and
 * which memory those regions point at. The tests build values from small counting buffers, then
 * append, slice or read them and compare region sizes, byte values and data addresses. Addresses
 * and reference counts show sharing, which byte values alone could not. The last tests cover
 * throwing initializers, release of wrapped memory and fatal range errors.
 */
#include "ZVChannel/DiscontiguousData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace {

using ZVChannel::DiscontiguousData;
using Buffer = DiscontiguousData::Buffer;

// A region of n bytes counting up from first.
DiscontiguousData::RegionRef counting(std::size_t n, int first = 0) {
  std::vector<std::byte> bytes(n);
  // The cast wraps modulo 256, so longer buffers would repeat their values.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = std::byte(static_cast<unsigned char>(first + int(i)));
  return Buffer::adopting(std::move(bytes));
}

std::vector<std::size_t> regionSizes(const DiscontiguousData& data) {
  std::vector<std::size_t> sizes;
  for (const auto& region : data.regions()) sizes.push_back(region->bytes().size());
  return sizes;
}

TEST(DiscontiguousData, EmptyRegionsAreDropped) {
  DiscontiguousData data{counting(0), counting(3), counting(0)};
  EXPECT_EQ(regionSizes(data), std::vector<std::size_t>{3});
  EXPECT_EQ(data.count(), 3);
  data.append(counting(0));
  EXPECT_EQ(data.regions().size(), 1u);
}

// Head holds values 0 to 15 and body 16 to 115, so each byte's value equals its offset in data.
// The loop relies on this to compute expected bytes from lower alone.
TEST(DiscontiguousData, SlicesReferToTheSourceRegions) {
  auto head = counting(16, 0);
  auto body = counting(100, 16);
  DiscontiguousData data{head, body};

  struct Case {
    std::ptrdiff_t lower, upper;
    std::vector<std::size_t> sizes;
  };
  // Expected sizes follow from the boundary at 16: [10, 20) takes 6 bytes from head and 4 from
  // body, while [16, 16) must yield no region rather than an empty one.
  for (const Case& c : std::vector<Case>{{16, 116, {100}}, {10, 20, {6, 4}}, {16, 16, {}},
                                         {0, 116, {16, 100}}, {5, 6, {1}}, {15, 17, {1, 1}}}) {
    SCOPED_TRACE(testing::Message() << "[" << c.lower << ", " << c.upper << ")");
    DiscontiguousData slice = data.slice(c.lower, c.upper);
    EXPECT_EQ(regionSizes(slice), c.sizes);
    EXPECT_EQ(slice.count(), c.upper - c.lower);
    auto bytes = slice.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i)
      ASSERT_EQ(bytes[i], std::byte(static_cast<unsigned char>(c.lower + std::ptrdiff_t(i))));
  }
  // No copies: the slice from 16 to the end lies in the second buffer.
  DiscontiguousData tail = data.slice(16);
  ASSERT_EQ(tail.regions().size(), 1u);
  EXPECT_EQ(tail.regions()[0]->bytes().data(), body->bytes().data());
  DiscontiguousData straddling = data.slice(10, 20);
  EXPECT_EQ(straddling.regions()[0]->bytes().data(), head->bytes().data() + 10);
  EXPECT_EQ(straddling.regions()[1]->bytes().data(), body->bytes().data());
}

TEST(DiscontiguousData, SliceOfASliceRefersToTheBaseBuffer) {
  auto buffer = counting(32);
  DiscontiguousData window = DiscontiguousData{buffer}.slice(10, 20);
  ASSERT_EQ(window.regions().size(), 1u);
  const auto& windowRegion = window.regions()[0];
  // Taken before inner exists, so a higher count afterwards would mean that inner had kept a
  // reference to the window's region.
  long windowUses = windowRegion.use_count();

  DiscontiguousData inner = window.slice(2, 5);
  ASSERT_EQ(inner.regions().size(), 1u);
  // Offsets add up: the window starts at 10 and inner at 2 within it, giving byte 12 of the
  // buffer.
  EXPECT_EQ(inner.regions()[0]->bytes().data(), buffer->bytes().data() + 12);
  EXPECT_EQ(inner.regions()[0]->bytes().size(), 3u);
  // The inner slice holds the buffer itself, not the outer window.
  EXPECT_EQ(windowRegion.use_count(), windowUses);
  window = DiscontiguousData();
  EXPECT_EQ(inner.bytes()[0], std::byte{12});
}

struct Record {
  std::uint64_t a;
  std::uint32_t b;
  std::uint32_t c;
};

TEST(DiscontiguousData, RecordStraddlingRegionsReadsAsInOneRegion) {
  Record record{0x1122334455667788ull, 0xAABBCCDD, 7};
  std::vector<std::byte> raw(sizeof record + 3);
  std::memcpy(raw.data() + 3, &record, sizeof record);

  DiscontiguousData whole{Buffer::copying(raw)};
  // The record occupies raw bytes 3 to 18. The cut at 9 falls inside a (3 to 10) and the cut at 14
  // inside b (11 to 14), so neither field lies whole in one region.
  std::vector<std::byte> first(raw.begin(), raw.begin() + 9);
  std::vector<std::byte> second(raw.begin() + 9, raw.begin() + 14);
  std::vector<std::byte> third(raw.begin() + 14, raw.end());
  DiscontiguousData split{Buffer::copying(first), Buffer::copying(second), Buffer::copying(third)};

  for (const DiscontiguousData* data : {&whole, &split}) {
    // The body's result comes back, so the checks below prove it ran.
    Record read = data->withUnsafeValue<Record>(3, [](const Record& value) { return value; });
    EXPECT_EQ(read.a, record.a);
    EXPECT_EQ(read.b, record.b);
    EXPECT_EQ(read.c, record.c);
  }
  EXPECT_EQ(split.withUnsafeBytes([](std::span<const std::byte> bytes) { return bytes.size(); }),
            raw.size());
  // With no regions at all, the body still runs and receives an empty span.
  EXPECT_EQ(DiscontiguousData().withUnsafeBytes([](std::span<const std::byte> b) { return b.size(); }),
            0u);
}

TEST(DiscontiguousData, ThrowingInitializerLeavesTheValueUnchanged) {
  DiscontiguousData data{counting(4)};
  EXPECT_THROW(data.append(8, true, [](std::span<std::byte>) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(regionSizes(data), std::vector<std::size_t>{4});

  data.append<Record>(true, [](Record& r) { r.b = 9; });
  EXPECT_EQ(regionSizes(data), (std::vector<std::size_t>{4, sizeof(Record)}));
  // The record starts at offset 4, right after the first region. The initializer sets only b, so
  // the zero in a comes from the append itself.
  EXPECT_EQ(data.read<Record>(4).b, 9u);
  EXPECT_EQ(data.read<Record>(4).a, 0u);
}

TEST(DiscontiguousData, WrappedBufferIsReleasedWithTheLastValue) {
  static char storage[8] = "abcdefg";
  // Declared outside the inner scope because the deleter captures it by reference and runs as that
  // scope ends.
  int released = 0;
  {
    DiscontiguousData data = DiscontiguousData::wrapping(storage, 7, [&](void* base, std::size_t n) {
      EXPECT_EQ(base, storage);
      EXPECT_EQ(n, 7u);
      ++released;
    });
    DiscontiguousData slice = data.slice(2, 4);
    // The slice still holds the storage, so dropping data must not run the deleter yet.
    data = DiscontiguousData();
    EXPECT_EQ(released, 0);
    EXPECT_EQ(slice.bytes()[0], std::byte{'c'});
  }
  EXPECT_EQ(released, 1);
}

TEST(DiscontiguousDataDeathTest, SlicePastTheEndIsFatal) {
  DiscontiguousData data{counting(4)};
  // The range ends at 5, one past the 4 bytes held. EXPECT_DEATH runs the statement in a child
  // process, so data stays usable for the next check, where a Record needs more than 4 bytes.
  EXPECT_DEATH((void)data.slice(2, 5), "Fatal error");
  EXPECT_DEATH((void)data.read<Record>(0), "Fatal error");
}

} // namespace
