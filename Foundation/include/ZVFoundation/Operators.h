#pragma once

#include "log/FatalError.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace ZVFoundation {

template <class T>
concept UnsignedBits = std::unsigned_integral<T>;

// An enumeration (or option-set type) whose raw value is an unsigned integer.
template <class T>
concept UnsignedRawBits = std::is_enum_v<T> && std::unsigned_integral<std::underlying_type_t<T>>;

// The `&==` test: every bit set in mask is set in value (a mask of 0 always passes).
template <UnsignedBits T>
constexpr bool andEquals(T value, T mask) noexcept {
  return (value & mask) == mask;
}
template <UnsignedRawBits T>
constexpr bool andEquals(T value, T mask) noexcept {
  return andEquals(static_cast<std::underlying_type_t<T>>(value),
                   static_cast<std::underlying_type_t<T>>(mask));
}

// The `&!=` test: at least one bit of mask is missing from value.
template <class T>
  requires UnsignedBits<T> || UnsignedRawBits<T>
constexpr bool andNotEquals(T value, T mask) noexcept {
  return !andEquals(value, mask);
}

// Option sets share at least one member.
template <class T>
  requires UnsignedBits<T> || UnsignedRawBits<T>
constexpr bool isIntersecting(T left, T right) noexcept {
  if constexpr (std::is_enum_v<T>) {
    using Raw = std::underlying_type_t<T>;
    return (static_cast<Raw>(left) & static_cast<Raw>(right)) != 0;
  } else {
    return (left & right) != 0;
  }
}

// A half-open range of signed 64-bit integers [lowerBound, upperBound).
struct Int64Range {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;

  constexpr std::int64_t count() const noexcept { return upperBound - lowerBound; }
  constexpr bool isEmpty() const noexcept { return lowerBound == upperBound; }
  constexpr bool contains(std::int64_t x) const noexcept { return x >= lowerBound && x < upperBound; }
  friend constexpr bool operator==(const Int64Range&, const Int64Range&) = default;
};

// The `..<+` operator: start ..<+ length is [start, start + length). A negative
// length or a sum past the 64-bit limit stops the process.
inline Int64Range lengthRange(std::int64_t start, std::int64_t length) {
  std::int64_t end = 0;
  if (length < 0 || __builtin_add_overflow(start, length, &end)) fatalError();
  return Int64Range{start, end};
}

} // namespace ZVFoundation
