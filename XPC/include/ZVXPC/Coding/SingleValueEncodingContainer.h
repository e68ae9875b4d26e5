#pragma once

#include "ZVXPC/Coding/CodableFwd.h"
#include "ZVXPC/Coding/EncodingError.h"
#include "ZVXPC/Coding/Primitive.h"

#include "xpc/Object.h"

#include <string_view>

namespace ZVXPC {

class SingleValueEncodingContainer {
public:
  virtual ~SingleValueEncodingContainer() = default;

  virtual const CodingPath& codingPath() const = 0;
  virtual void encodeNil() = 0;
  virtual void encodePrimitive(Primitive value) = 0;
  // Any other encodable value, which writes itself into the encoder it is given.
  virtual void encodeValue(const EncodeFunction& encode) = 0;

  template <class T> void encode(const T& value);
  void encode(std::string_view text) { encodePrimitive(std::string(text)); }
  void encode(const char* text) { encodePrimitive(std::string(text)); }
  // A raw XPC object, kept as it is. Only the XPC encoder's own containers can hold one;
  // any other fails with invalid value.
  void encode(const xpc::Object& object);
};

// 128-bit integers have no XPC form; every container refuses them the same way.
[[noreturn]] inline void refuseWideInteger(const CodingPath& path) {
  throw EncodingError::invalidValue({}, {path, "128-bit integers cannot be encoded"});
}

} // namespace ZVXPC
