/*
 * Checks small helpers at their boundary values: bit-mask predicates, ranges built from a start
 * and a length, in-place updates through with, and copying a raw buffer into Data. Each group
 * stands alone and shares no state with the others.
 */
#include "ZVFoundation/Data.h"
#include "ZVFoundation/Operators.h"
#include "ZVFoundation/With.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

using namespace ZVFoundation;

namespace {
enum class Flags : std::uint32_t { a = 1, b = 2, c = 4 };
}

TEST(BitOperators, AndEqualsAndNotEquals) {
  struct Case {
    std::uint32_t value, mask;
    bool andEq;
  };
  // andEquals holds when all mask bits are set in the value: 6 & 4 gives 4, a match, while 6 & 5
  // gives 4 and not 5. A mask of 0 therefore matches any value.
  for (auto c : {Case{6, 4, true}, Case{6, 6, true}, Case{6, 5, false}, Case{0, 0, true},
                 Case{9, 0, true}, Case{5, 4, true}, Case{5, 2, false}, Case{0, 1, false}}) {
    EXPECT_EQ(andEquals(c.value, c.mask), c.andEq) << c.value << " &== " << c.mask;
    EXPECT_EQ(andNotEquals(c.value, c.mask), !c.andEq) << c.value << " &!= " << c.mask;
  }
  // 6 combines b and c without being an enumerator itself, which is valid because the enum has a
  // fixed underlying type.
  EXPECT_TRUE(andEquals(static_cast<Flags>(6), Flags::c));
  EXPECT_FALSE(andEquals(static_cast<Flags>(6), Flags::a));
  EXPECT_TRUE(andNotEquals(static_cast<Flags>(6), static_cast<Flags>(5)));
}

TEST(BitOperators, IsIntersecting) {
  EXPECT_TRUE(isIntersecting(6u, 3u));
  EXPECT_FALSE(isIntersecting(4u, 3u));
  // At least one common bit is needed, so two zeros do not intersect although andEquals(0, 0) is
  // true.
  EXPECT_FALSE(isIntersecting(0u, 0u));
  EXPECT_TRUE(isIntersecting(static_cast<Flags>(5), Flags::a));
  EXPECT_FALSE(isIntersecting(static_cast<Flags>(5), Flags::b));
}

TEST(LengthRange, CoversStartUpToStartPlusLength) {
  auto empty = lengthRange(10, 0);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.lowerBound, 10);
  auto five = lengthRange(10, 5);
  EXPECT_EQ(five, (Int64Range{10, 15}));
  EXPECT_EQ(five.count(), 5);
  EXPECT_TRUE(five.contains(14));
  // The upper bound is excluded: 10 to 15 holds the five values 10 through 14.
  EXPECT_FALSE(five.contains(15));
  // The largest end that still fits; a start one higher overflows and is fatal, as the death test
  // below checks.
  EXPECT_EQ(lengthRange(INT64_MAX - 1, 1).upperBound, INT64_MAX);
}

TEST(LengthRangeDeathTest, NegativeLengthOrOverflowStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lengthRange(10, -1), "");
  EXPECT_DEATH(lengthRange(INT64_MAX, 1), "");
}

TEST(With, UpdatesAndReturnsMoveOnlyValue) {
  auto p = with(std::make_unique<int>(1), [](auto& v) { *v = 2; });
  EXPECT_EQ(*p, 2);
  int x = 1;
  // Given a pointer, with changes the caller's variable in place, so the result is not needed.
  with(&x, [](int& v) { v += 41; });
  EXPECT_EQ(x, 42);
}

TEST(With, FailingUpdatePropagatesAndDestroysValue) {
  auto tracker = std::make_shared<int>(0);
  std::weak_ptr<int> weak = tracker;
  // The only strong reference moves into with, so the expired weak pointer below shows that the
  // value was destroyed as the exception left.
  EXPECT_THROW(with(std::move(tracker), [](auto&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_TRUE(weak.expired());
}

TEST(Data, CopiesBufferAndOwnsIt) {
  // A null buffer gives empty data even though the length is 4.
  EXPECT_TRUE(dataFromBuffer(nullptr, 4).empty());
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_TRUE(dataFromBuffer(buffer, 0).empty());
  Data copy = dataFromBuffer(buffer, 3);
  // Changed after the copy was made: the copy still starts with 'a', so it has storage of its own.
  buffer[0] = 'z';
  EXPECT_EQ(copy, (Data{'a', 'b', 'c'}));
}
