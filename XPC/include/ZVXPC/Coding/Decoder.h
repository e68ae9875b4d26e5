/*
 * Connects typed decoding to the type-erased container interfaces. The decode templates that the
 * container headers only declare are defined here, so code calling them must include this header.
 * A primitive is fetched by its kind number, a 128-bit integer is refused with an error, and other
 * types build themselves through Codable from a decoder the container supplies.
 */
#pragma once

#include "ZVXPC/Coding/CodableFwd.h"
#include "ZVXPC/Coding/KeyType.h"
#include "ZVXPC/Coding/KeyedDecodingContainer.h"
#include "ZVXPC/Coding/SingleValueDecodingContainer.h"
#include "ZVXPC/Coding/UnkeyedDecodingContainer.h"

#include <memory>
#include <optional>

namespace ZVXPC {

// What a value reads itself from.
class Decoder {
public:
  virtual ~Decoder() = default;

  virtual const CodingPath& codingPath() const = 0;
  virtual const UserInfo& userInfo() const = 0;
  virtual std::shared_ptr<KeyedDecodingContainer> container(const KeyType& keyType) = 0;
  virtual std::shared_ptr<UnkeyedDecodingContainer> unkeyedContainer() = 0;
  virtual std::shared_ptr<SingleValueDecodingContainer> singleValueContainer() = 0;
};

namespace detail {
// Runs `decode` with a callback and hands back what it built; values need not be
// default-constructible.
template <class T, class Run> T decodeThrough(Run&& run) {
  // Starts empty and is dereferenced unchecked below, so run must call the callback before it
  // returns.
  std::optional<T> result;
  run([&result](Decoder& decoder) { result.emplace(Codable<T>::decode(decoder)); });
  return std::move(*result);
}
} // namespace detail

template <class T> T SingleValueDecodingContainer::decode() {
  // Types match exactly: std::int32_t is kind 6 of Primitive, while plain char is no alternative
  // and goes on to Codable. The container must return the requested alternative, or std::get
  // throws std::bad_variant_access.
  if constexpr (std::is_same_v<T, xpc::Object>) return decodeObject();
  else if constexpr (PrimitiveValue<T>) return std::get<T>(decodePrimitive(primitiveKind<T>));
  else if constexpr (WideInteger<T>) refuseWideIntegerDecoding(codingPath());
  else return detail::decodeThrough<T>([this](const DecodeFunction& f) { decodeValue(f); });
}

template <class T> T KeyedDecodingContainer::decode(const CodingKey& key) {
  if constexpr (PrimitiveValue<T>) return std::get<T>(decodePrimitive(primitiveKind<T>, key));
  else if constexpr (WideInteger<T>) refuseWideIntegerDecoding(codingPath());
  else return detail::decodeThrough<T>([this, &key](const DecodeFunction& f) { decodeValue(f, key); });
}

template <class T> T UnkeyedDecodingContainer::decode() {
  if constexpr (PrimitiveValue<T>) return std::get<T>(decodePrimitive(primitiveKind<T>));
  else if constexpr (WideInteger<T>) refuseWideIntegerDecoding(codingPath());
  else return detail::decodeThrough<T>([this](const DecodeFunction& f) { decodeValue(f); });
}

} // namespace ZVXPC
