#pragma once

#include "ZVXPC/Coding/Codable.h"

#include "xpc/Object.h"

namespace ZVXPC {

// A message field holding a raw XPC object (an endpoint), carried as that very object.
// Only the XPC encoder and decoder can code it; what type it must be is for its user.
struct XPCObjectWrapper {
  xpc::Object wrappedValue;

  void encode(Encoder& encoder) const { encoder.singleValueContainer()->encode(wrappedValue); }
  static XPCObjectWrapper decode(Decoder& decoder) {
    return XPCObjectWrapper{decoder.singleValueContainer()->decodeObject()};
  }
};

} // namespace ZVXPC
