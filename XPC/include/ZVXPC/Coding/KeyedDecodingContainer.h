/*
 * Interface for reading values by key. Typed calls reduce to a few virtual ones, so an
 * implementation handles primitives by kind and other values by callback, without knowing their
 * types.
 */
#pragma once

#include "ZVXPC/Coding/CodableFwd.h"
#include "ZVXPC/Coding/DecodingError.h"
#include "ZVXPC/Coding/KeyType.h"
#include "ZVXPC/Coding/Primitive.h"

#include <memory>
#include <optional>
#include <vector>

namespace ZVXPC {

class UnkeyedDecodingContainer;

class KeyedDecodingContainer {
public:
  virtual ~KeyedDecodingContainer() = default;

  virtual const CodingPath& codingPath() const = 0;
  virtual const std::vector<CodingKey>& allKeys() const = 0;
  virtual bool contains(const CodingKey& key) const = 0;
  virtual bool decodeNil(const CodingKey& key) = 0;
  virtual Primitive decodePrimitive(PrimitiveKind kind, const CodingKey& key) = 0;
  virtual void decodeValue(const DecodeFunction& decode, const CodingKey& key) = 0;
  virtual std::shared_ptr<KeyedDecodingContainer> nestedContainer(const KeyType& keyType, const CodingKey& key) = 0;
  virtual std::shared_ptr<UnkeyedDecodingContainer> nestedUnkeyedContainer(const CodingKey& key) = 0;
  virtual std::shared_ptr<Decoder> superDecoder() = 0;
  virtual std::shared_ptr<Decoder> superDecoder(const CodingKey& key) = 0;

  // Defined in Decoder.h, which must be included wherever this is instantiated.
  template <class T> T decode(const CodingKey& key);
  // Absent when the key is missing or holds null.
  template <class T> std::optional<T> decodeIfPresent(const CodingKey& key) {
    // The order matters: decodeNil is asked only about a key that is there, and decode only about
    // one that is not null. A present value of the wrong type still reaches decode, so its error
    // is not turned into absence.
    if (!contains(key) || decodeNil(key)) return std::nullopt;
    return decode<T>(key);
  }
};

} // namespace ZVXPC
