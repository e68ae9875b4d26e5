/*
 * Interface for reading a sequence of values in order, without keys. The container keeps the
 * position, and typed calls reduce to virtual ones that work on the current element.
 */
#pragma once

#include "ZVXPC/Coding/CodableFwd.h"
#include "ZVXPC/Coding/DecodingError.h"
#include "ZVXPC/Coding/KeyType.h"
#include "ZVXPC/Coding/Primitive.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace ZVXPC {

class KeyedDecodingContainer;

class UnkeyedDecodingContainer {
public:
  virtual ~UnkeyedDecodingContainer() = default;

  virtual const CodingPath& codingPath() const = 0;
  virtual std::optional<std::int64_t> count() const = 0;
  virtual bool isAtEnd() const = 0;
  virtual std::int64_t currentIndex() const = 0;
  virtual bool decodeNil() = 0;
  virtual Primitive decodePrimitive(PrimitiveKind kind) = 0;
  virtual void decodeValue(const DecodeFunction& decode) = 0;
  virtual std::shared_ptr<KeyedDecodingContainer> nestedContainer(const KeyType& keyType) = 0;
  virtual std::shared_ptr<UnkeyedDecodingContainer> nestedUnkeyedContainer() = 0;
  virtual std::shared_ptr<Decoder> superDecoder() = 0;

  template <class T> T decode();
  template <class T> std::optional<T> decodeIfPresent() {
    // The end is tested first so that decodeNil has an element to look at. When decodeNil returns
    // false it must leave the position alone, because decode then reads that same element. Check
    // isAtEnd beforehand to tell a null from the end.
    if (isAtEnd() || decodeNil()) return std::nullopt;
    return decode<T>();
  }
};

} // namespace ZVXPC
