#pragma once

#include "ZVXPC/Coding/Codable.h"

#include "xpc/Object.h"

#include <concepts>
#include <utility>

namespace ZVXPC {

// A value that turns itself into an XPC object (given the coding path where it stands).
template <class T>
concept XPCEncodable = requires(const T& value, const CodingPath& path) {
  { value.encode(path) } -> std::same_as<xpc::Object>;
};

// A value built from an XPC object.
template <class T>
concept XPCDecodable = requires(const xpc::Object& object) {
  { T::decode(object) } -> std::same_as<T>;
};

// A message field holding a value whose wire form is an XPC object of its own making (a
// file descriptor). Only the XPC encoder and decoder can code it.
template <class T>
  requires XPCEncodable<T> && XPCDecodable<T>
struct XPCCodableWrapper {
  T wrappedValue{};

  void encode(Encoder& encoder) const {
    auto container = encoder.singleValueContainer();
    container->encode(wrappedValue.encode(container->codingPath()));
  }
  static XPCCodableWrapper decode(Decoder& decoder) {
    auto object = decoder.singleValueContainer()->decodeObject();
    return XPCCodableWrapper{T::decode(object)};
  }
};

} // namespace ZVXPC
