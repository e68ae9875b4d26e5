/*
 * Interface for writing values under keys. Typed calls reduce to encodePrimitive or encodeValue,
 * which implementations provide without knowing the value's type.
 */
#pragma once

#include "ZVXPC/Coding/CodableFwd.h"
#include "ZVXPC/Coding/EncodingError.h"
#include "ZVXPC/Coding/KeyType.h"
#include "ZVXPC/Coding/Primitive.h"

#include <memory>
#include <optional>
#include <string_view>

namespace ZVXPC {

class UnkeyedEncodingContainer;

class KeyedEncodingContainer {
public:
  virtual ~KeyedEncodingContainer() = default;

  virtual const CodingPath& codingPath() const = 0;
  virtual void encodeNil(const CodingKey& key) = 0;
  virtual void encodePrimitive(Primitive value, const CodingKey& key) = 0;
  virtual void encodeValue(const EncodeFunction& encode, const CodingKey& key) = 0;
  virtual std::shared_ptr<KeyedEncodingContainer> nestedContainer(const KeyType& keyType, const CodingKey& key) = 0;
  virtual std::shared_ptr<UnkeyedEncodingContainer> nestedUnkeyedContainer(const CodingKey& key) = 0;
  virtual std::shared_ptr<Encoder> superEncoder() = 0;
  virtual std::shared_ptr<Encoder> superEncoder(const CodingKey& key) = 0;

  template <class T> void encode(const T& value, const CodingKey& key);
  void encode(std::string_view text, const CodingKey& key) { encodePrimitive(std::string(text), key); }
  // A string literal picks this overload over the template, which would otherwise look for a
  // Codable of a char array. The text must not be null.
  void encode(const char* text, const CodingKey& key) { encodePrimitive(std::string(text), key); }
  template <class T> void encodeIfPresent(const std::optional<T>& value, const CodingKey& key) {
    // An empty optional writes neither key nor null; decodeIfPresent reads the missing key back as
    // absent.
    if (value) encode(*value, key);
  }
  // Despite the name there is no condition here: the value is written just as encode writes it.
  template <class T> void encodeConditional(const T& value, const CodingKey& key) { encode(value, key); }
};

} // namespace ZVXPC
