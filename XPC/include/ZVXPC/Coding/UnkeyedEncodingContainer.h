/*
 * Interface for writing a sequence of values in order, without keys. Typed calls, ranges included,
 * reduce to encodePrimitive or encodeValue for one element at a time.
 */
#pragma once

#include "ZVXPC/Coding/CodableFwd.h"
#include "ZVXPC/Coding/EncodingError.h"
#include "ZVXPC/Coding/KeyType.h"
#include "ZVXPC/Coding/Primitive.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace ZVXPC {

class KeyedEncodingContainer;

class UnkeyedEncodingContainer {
public:
  virtual ~UnkeyedEncodingContainer() = default;

  virtual const CodingPath& codingPath() const = 0;
  virtual std::size_t count() const = 0;
  virtual void encodeNil() = 0;
  virtual void encodePrimitive(Primitive value) = 0;
  virtual void encodeValue(const EncodeFunction& encode) = 0;
  virtual std::shared_ptr<KeyedEncodingContainer> nestedContainer(const KeyType& keyType) = 0;
  virtual std::shared_ptr<UnkeyedEncodingContainer> nestedUnkeyedContainer() = 0;
  virtual std::shared_ptr<Encoder> superEncoder() = 0;

  template <class T> void encode(const T& value);
  void encode(std::string_view text) { encodePrimitive(std::string(text)); }
  void encode(const char* text) { encodePrimitive(std::string(text)); }
  template <class Range> void encodeContentsOf(const Range& elements) {
    // Elements are written one by one, so if one throws, the calls for those before it have
    // already been made. An empty range makes no call.
    for (const auto& element : elements) encode(element);
  }
  template <class T> void encodeIfPresent(const std::optional<T>& value) {
    // An empty optional adds no element, not even a null: passing 1, nothing, 3 writes two
    // elements, and 3 follows 1 directly.
    if (value) encode(*value);
  }
  template <class T> void encodeConditional(const T& value) { encode(value); }
};

} // namespace ZVXPC
