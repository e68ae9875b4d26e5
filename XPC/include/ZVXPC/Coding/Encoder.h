/*
 * Connects typed encoding to the type-erased container interfaces. The encode templates that the
 * container headers only declare are defined here, so code calling them must include this header.
 * A primitive travels as a variant, a 128-bit integer is refused with an error, and other types
 * write themselves through Codable into an encoder the container supplies.
 */
#pragma once

#include "ZVXPC/Coding/CodableFwd.h"
#include "ZVXPC/Coding/KeyType.h"
#include "ZVXPC/Coding/KeyedEncodingContainer.h"
#include "ZVXPC/Coding/SingleValueEncodingContainer.h"
#include "ZVXPC/Coding/UnkeyedEncodingContainer.h"

#include <memory>

namespace ZVXPC {

// What a value writes itself into: one container, asked for once.
class Encoder {
public:
  virtual ~Encoder() = default;

  virtual const CodingPath& codingPath() const = 0;
  virtual const UserInfo& userInfo() const = 0;
  virtual std::shared_ptr<KeyedEncodingContainer> container(const KeyType& keyType) = 0;
  virtual std::shared_ptr<UnkeyedEncodingContainer> unkeyedContainer() = 0;
  virtual std::shared_ptr<SingleValueEncodingContainer> singleValueContainer() = 0;
};

template <class T> void SingleValueEncodingContainer::encode(const T& value) {
  // Naming the alternative by type rules out conversion: a float stays a float and does not become
  // a double.
  if constexpr (PrimitiveValue<T>) encodePrimitive(Primitive(std::in_place_type<T>, value));
  else if constexpr (WideInteger<T>) refuseWideInteger(codingPath());
  else encodeValue([&value](Encoder& encoder) { Codable<T>::encode(value, encoder); });
}

template <class T> void KeyedEncodingContainer::encode(const T& value, const CodingKey& key) {
  // The callback holds value by reference, so a container must run it before encodeValue returns
  // and not store it.
  if constexpr (PrimitiveValue<T>) encodePrimitive(Primitive(std::in_place_type<T>, value), key);
  else if constexpr (WideInteger<T>) refuseWideInteger(codingPath());
  else encodeValue([&value](Encoder& encoder) { Codable<T>::encode(value, encoder); }, key);
}

template <class T> void UnkeyedEncodingContainer::encode(const T& value) {
  if constexpr (PrimitiveValue<T>) encodePrimitive(Primitive(std::in_place_type<T>, value));
  else if constexpr (WideInteger<T>) refuseWideInteger(codingPath());
  else encodeValue([&value](Encoder& encoder) { Codable<T>::encode(value, encoder); });
}

} // namespace ZVXPC
