/*
 * Encodes values into XPC objects in two phases. First the value's encode function fills a tree of
 * containers, starting from an encoder; then encodedValue walks that tree and builds the
 * dictionaries and arrays. Parents and callers share ownership of nested containers, so a caller
 * may keep writing to one after it was attached, up to the moment the tree is converted. Encoders
 * are nodes of the tree as well, which is how super encoders and nested values fit in.
 */
#include "ZVXPC/XPCEncoder.h"

#include "XPCEncodingContainers.h"

#include "log/FatalError.h"

#include <bit>
#include <cmath>

namespace ZVXPC {

namespace {

xpc::Object objectFor(const Primitive& value) {
  return std::visit(
      [](const auto& v) -> xpc::Object {
        using V = std::decay_t<decltype(v)>;
        // The order of branches matters: bool would otherwise end up as uint64, and float and
        // double count as signed and would be cast to int64. Integers are widened by signedness,
        // so an int8 of -5 becomes an int64, the type the decoder expects for it.
        if constexpr (std::is_same_v<V, bool>) return xpc::Object::boolean(v);
        else if constexpr (std::is_same_v<V, std::string>) return xpc::Object::string(v);
        else if constexpr (std::is_same_v<V, double>) return xpc::Object::real(v);
        else if constexpr (std::is_same_v<V, float>) {
          // Widening would quieten a signalling NaN; keep it signalling.
          auto bits = std::bit_cast<std::uint32_t>(v);
          // A clear bit 22 marks the signalling kind. The double returned is a fixed pattern, so
          // the sign and payload of the original are not carried over.
          if (std::isnan(v) && (bits & 0x00400000u) == 0)
            return xpc::Object::real(std::bit_cast<double>(std::uint64_t{0x7FF4000000000000}));
          return xpc::Object::real(static_cast<double>(v));
        } else if constexpr (std::is_signed_v<V>) return xpc::Object::int64(static_cast<std::int64_t>(v));
        else return xpc::Object::uint64(static_cast<std::uint64_t>(v));
      },
      value);
}

std::shared_ptr<XPCEncodingContainer> valueContainer(xpc::Object object) {
  return std::make_shared<XPCEncodedValueContainer>(std::move(object));
}

// Lets the value write itself into a fresh encoder; gives the encoder only on success.
std::shared_ptr<XPCEncoderImpl> encodeInto(const CodingPath& path, const EncodeFunction& encode) {
  // Shared ownership lets the finished encoder be placed in a parent's tree as a node.
  auto encoder = std::make_shared<XPCEncoderImpl>(path);
  encode(*encoder);
  return encoder;
}

} // namespace

xpc::Object XPCEncoder::encodeWith(const EncodeFunction& encode) const {
  // The root starts with an empty coding path. If encode throws, no object is built.
  return encodeInto({}, encode)->encodedValue();
}

// Encoder

std::shared_ptr<KeyedEncodingContainer> XPCEncoderImpl::container(const KeyType& keyType) {
  auto container = std::make_shared<XPCKeyedEncodingContainer>(codingPath_, keyType);
  // Kept so that encodedValue can find what the caller writes later. A later request replaces it,
  // and the earlier container's content then drops out of the result.
  container_ = container;
  return container;
}

std::shared_ptr<UnkeyedEncodingContainer> XPCEncoderImpl::unkeyedContainer() {
  auto container = std::make_shared<XPCUnkeyedEncodingContainer>(codingPath_);
  container_ = container;
  return container;
}

std::shared_ptr<SingleValueEncodingContainer> XPCEncoderImpl::singleValueContainer() {
  auto container = std::make_shared<XPCSingleValueEncodingContainer>(codingPath_);
  container_ = container;
  return container;
}

xpc::Object XPCEncoderImpl::encodedValue() const {
  if (container_) return container_->encodedValue();
  // A value that asked for no container at all is encoded as an empty dictionary.
  return xpc::Object::dictionary();
}

// Keyed

void XPCKeyedEncodingContainer::encodeNil(const CodingKey& key) {
  containers_[key.stringValue] = valueContainer(xpc::Object::null());
}

void XPCKeyedEncodingContainer::encodePrimitive(Primitive value, const CodingKey& key) {
  // Writing the same key again replaces the earlier value.
  containers_[key.stringValue] = valueContainer(objectFor(value));
}

void XPCKeyedEncodingContainer::encodeValue(const EncodeFunction& encode, const CodingKey& key) {
  // The right side of an assignment is evaluated first, so if encode throws, no empty entry is
  // left in the map for encodedValue to trip over.
  containers_[key.stringValue] = encodeInto(codingPath_, encode);
}

std::shared_ptr<KeyedEncodingContainer> XPCKeyedEncodingContainer::nestedContainer(const KeyType& keyType,
                                                                                   const CodingKey& key) {
  auto container = std::make_shared<XPCKeyedEncodingContainer>(appending(codingPath_, key), keyType);
  // Attached while still empty; the caller fills it through the returned pointer.
  containers_[key.stringValue] = container;
  return container;
}

std::shared_ptr<UnkeyedEncodingContainer> XPCKeyedEncodingContainer::nestedUnkeyedContainer(const CodingKey& key) {
  auto container = std::make_shared<XPCUnkeyedEncodingContainer>(appending(codingPath_, key));
  containers_[key.stringValue] = container;
  return container;
}

std::shared_ptr<Encoder> XPCKeyedEncodingContainer::superEncoder() {
  auto key = keyType_.key("super");
  // The key type must know "super"; otherwise the process stops, as in the decoder.
  if (!key) fatalError();
  return superEncoder(*key);
}

std::shared_ptr<Encoder> XPCKeyedEncodingContainer::superEncoder(const CodingKey& key) {
  auto encoder = std::make_shared<XPCEncoderImpl>(appending(codingPath_, key));
  // If the caller writes nothing to this encoder, the entry becomes an empty dictionary.
  containers_[key.stringValue] = encoder;
  return encoder;
}

xpc::Object XPCKeyedEncodingContainer::encodedValue() const {
  auto dictionary = xpc::Object::dictionary();
  // Converts children recursively; an exception from a child, such as a single value container
  // left empty, ends the whole conversion.
  for (const auto& [key, child] : containers_) dictionary.set(key, child->encodedValue());
  return dictionary;
}

// Unkeyed

void XPCUnkeyedEncodingContainer::encodeNil() { containers_.push_back(valueContainer(xpc::Object::null())); }

void XPCUnkeyedEncodingContainer::encodePrimitive(Primitive value) {
  containers_.push_back(valueContainer(objectFor(value)));
}

void XPCUnkeyedEncodingContainer::encodeValue(const EncodeFunction& encode) {
  // Appended only after encode succeeds, so a failed element leaves no gap in the array.
  containers_.push_back(encodeInto(codingPath_, encode));
}

std::shared_ptr<KeyedEncodingContainer> XPCUnkeyedEncodingContainer::nestedContainer(const KeyType& keyType) {
  auto container = std::make_shared<XPCKeyedEncodingContainer>(codingPath_, keyType);
  containers_.push_back(container);
  return container;
}

std::shared_ptr<UnkeyedEncodingContainer> XPCUnkeyedEncodingContainer::nestedUnkeyedContainer() {
  auto container = std::make_shared<XPCUnkeyedEncodingContainer>(codingPath_);
  // The position in the array is fixed here, by the order of requests, not by when the content is
  // written.
  containers_.push_back(container);
  return container;
}

std::shared_ptr<Encoder> XPCUnkeyedEncodingContainer::superEncoder() {
  auto encoder = std::make_shared<XPCEncoderImpl>(codingPath_);
  containers_.push_back(encoder);
  return encoder;
}

// Elements appear in the order they were added, which is the order the decoder reads them back.
xpc::Object XPCUnkeyedEncodingContainer::encodedValue() const {
  auto array = xpc::Object::array();
  for (const auto& child : containers_) array.append(child->encodedValue());
  return array;
}

// Single value

void XPCSingleValueEncodingContainer::encodeNil() { container_ = valueContainer(xpc::Object::null()); }

// Holds one value: a second write replaces the first.
void XPCSingleValueEncodingContainer::encodePrimitive(Primitive value) { container_ = valueContainer(objectFor(value)); }

void XPCSingleValueEncodingContainer::encodeValue(const EncodeFunction& encode) {
  container_ = encodeInto(codingPath_, encode);
}

void XPCSingleValueEncodingContainer::store(xpc::Object object) { container_ = valueContainer(std::move(object)); }

xpc::Object XPCSingleValueEncodingContainer::encodedValue() const {
  // Unlike an encoder without a container, an empty single value container has no natural default,
  // so it is an error.
  if (!container_) throw EncodingError::invalidValue({}, {codingPath_, "No value encoded"});
  return container_->encodedValue();
}

void SingleValueEncodingContainer::encode(const xpc::Object& object) {
  // A raw object can be stored only in this library's own container; with another encoder the cast
  // gives null and the call throws.
  auto* own = dynamic_cast<XPCSingleValueEncodingContainer*>(this);
  if (!own)
    throw EncodingError::invalidValue(object, {codingPath(), "xpc_obhect_t can only be encoded using an XPCEncoder"});
  own->store(object);
}

} // namespace ZVXPC
