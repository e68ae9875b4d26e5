#pragma once

#include "ZVXPC/Coding/Codable.h"

#include "xpc/Object.h"

namespace ZVXPC {

// Turns a codable value into one XPC object. Stateless: one instance may serve any number
// of encodings at once.
class XPCEncoder {
public:
  // Throws EncodingError (or whatever the value's own encoding throws); nothing partial
  // is returned.
  template <class T> xpc::Object encode(const T& value) const {
    return encodeWith([&value](Encoder& encoder) { Codable<T>::encode(value, encoder); });
  }

  // The same for a value given as its encoding function.
  xpc::Object encodeWith(const EncodeFunction& encode) const;
};

} // namespace ZVXPC
