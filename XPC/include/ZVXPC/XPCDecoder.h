#pragma once

#include "ZVXPC/Coding/Codable.h"

#include "xpc/Object.h"

namespace ZVXPC {

// Rebuilds a codable value from one XPC object, strictly: no key the value does not know,
// no conversion between XPC types, no narrowing that loses the value. Stateless.
class XPCDecoder {
public:
  // Throws DecodingError (or whatever the type's own checks throw).
  template <class T> T decode(const xpc::Object& object) const {
    std::optional<T> result;
    decodeWith(object, [&result](Decoder& decoder) { result.emplace(Codable<T>::decode(decoder)); });
    return std::move(*result);
  }

  void decodeWith(const xpc::Object& object, const DecodeFunction& decode) const;
};

} // namespace ZVXPC
