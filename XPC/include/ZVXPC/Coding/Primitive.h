#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace ZVXPC {

// The primitive values every container reads and writes directly. Int and UInt are the
// 64-bit alternatives.
using Primitive = std::variant<bool, std::string, double, float, std::int8_t, std::int16_t, std::int32_t,
                               std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;

template <class T, class V> struct VariantIndex;
template <class T, class... Ts> struct VariantIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t index = 0;
    ((std::is_same_v<T, Ts> ? false : (++index, true)) && ...);
    return index;
  }();
};

template <class T>
concept PrimitiveValue = VariantIndex<std::remove_cvref_t<T>, Primitive>::value < std::variant_size_v<Primitive>;

template <class T>
concept WideInteger = std::is_same_v<std::remove_cvref_t<T>, __int128> ||
                      std::is_same_v<std::remove_cvref_t<T>, unsigned __int128>;

// The index of a primitive type, which decoders take as the requested type.
using PrimitiveKind = std::size_t;
template <PrimitiveValue T> inline constexpr PrimitiveKind primitiveKind = VariantIndex<std::remove_cvref_t<T>, Primitive>::value;

// The type's name as errors show it ("Int8", "String", ...).
const char* primitiveName(PrimitiveKind kind) noexcept;

} // namespace ZVXPC
