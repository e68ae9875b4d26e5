#pragma once

#include "ZVXPC/Coding/CodableFwd.h"
#include "ZVXPC/Coding/DecodingError.h"
#include "ZVXPC/Coding/Primitive.h"

#include "xpc/Object.h"

namespace ZVXPC {

class SingleValueDecodingContainer {
public:
  virtual ~SingleValueDecodingContainer() = default;

  virtual const CodingPath& codingPath() const = 0;
  virtual bool decodeNil() = 0;
  // The value as the requested primitive; the result holds that alternative.
  virtual Primitive decodePrimitive(PrimitiveKind kind) = 0;
  // Any other decodable value, which reads itself from the decoder it is given.
  virtual void decodeValue(const DecodeFunction& decode) = 0;

  template <class T> T decode();
  // The raw XPC object, as it is. Only the XPC decoder's own containers give one; any
  // other fails with type mismatch.
  xpc::Object decodeObject();
};

[[noreturn]] inline void refuseWideIntegerDecoding(const CodingPath& path) {
  throw DecodingError::typeMismatch("Int128", {path, "128-bit integers cannot be decoded"});
}

} // namespace ZVXPC
