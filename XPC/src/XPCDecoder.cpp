/*
 * Decodes an XPC object by handing a Decoder over it to the value's own decode function. That
 * function asks for a keyed, unkeyed or single value container, and nested values get a new
 * decoder over the child object, so the recursion follows the data. Primitive reads in all three
 * containers end in readPrimitive, which checks the XPC type before reading and the range before
 * narrowing. Failures from bad data are thrown as DecodingError with a coding path; fatalError is
 * kept for misuse by the program.
 */
#include "ZVXPC/XPCDecoder.h"

#include "XPCDecodingContainers.h"

#include "log/FatalError.h"

#include <fmt/format.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

namespace ZVXPC {

namespace {

[[noreturn]] void typeMismatch(PrimitiveKind kind, const CodingPath& path, std::string text) {
  throw DecodingError::typeMismatch(primitiveName(kind), {path, std::move(text)});
}

// The match is exact, with no conversion between XPC types: an int64 holding 5 is refused where an
// unsigned integer is asked for.
void expectType(const xpc::Object& object, xpc::Type expected, PrimitiveKind kind, const CodingPath& path) {
  if (object.type() != expected) typeMismatch(kind, path, fmt::format("Expected encoded type {}", xpc::typeName(expected)));
}

// Each ill-formed sequence becomes U+FFFD, as text decoding does elsewhere on the platform.
std::string repairUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Length 0 marks a byte that cannot start a sequence, such as a stray continuation byte or
    // 0xC0.
    std::size_t length = 0;
    std::uint32_t lower = 0x80, upper = 0xBF;
    if (byte < 0x80) length = 1;
    else if (byte >= 0xC2 && byte <= 0xDF) length = 2;
    else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      // The second byte has tighter limits after four lead bytes: E0 and F0 would otherwise allow
      // overlong forms, ED surrogates, and F4 code points above U+10FFFF.
      if (byte == 0xE0) lower = 0xA0;
      if (byte == 0xED) upper = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) lower = 0x90;
      if (byte == 0xF4) upper = 0x8F;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    // Counts how many bytes fit the sequence, stopping at the first misfit or at the end of the
    // text.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? lower : 0x80) || next > (k == 1 ? upper : 0xBF)) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      result.append(text.substr(i, length));
      i += length;
    } else {
      result += "\xEF\xBF\xBD";
      // Skipping at least one byte keeps the loop moving. For E2 82 41, two bytes fit, so one
      // U+FFFD replaces them and the 41 is read afresh as "A".
      i += valid == 0 ? 1 : valid; // the maximal prefix of a sequence counts as one
    }
  }
  return result;
}

template <class Narrow> Primitive narrowSigned(std::int64_t value, PrimitiveKind kind, const CodingPath& path) {
  // The test runs on the 64-bit value, before the cast could wrap it: 128 as int8 is refused, not
  // turned into -128.
  if (value < std::numeric_limits<Narrow>::min() || value > std::numeric_limits<Narrow>::max())
    typeMismatch(kind, path, fmt::format("Int64 value exceeds {} value range", primitiveName(kind)));
  // Naming the alternative makes the variant hold exactly Narrow.
  return Primitive(std::in_place_type<Narrow>, static_cast<Narrow>(value));
}

template <class Narrow> Primitive narrowUnsigned(std::uint64_t value, PrimitiveKind kind, const CodingPath& path) {
  if (value > std::numeric_limits<Narrow>::max())
    typeMismatch(kind, path, fmt::format("UInt64 value exceeds {} value range", primitiveName(kind)));
  return Primitive(std::in_place_type<Narrow>, static_cast<Narrow>(value));
}

// Accepts a double only if a float can hold it exactly: 0.5 passes, 0.1 does not. Floats written
// by the encoder were widened without loss, so ordinary values come back unchanged.
float narrowFloat(double value, const CodingPath& path) {
  constexpr auto kind = primitiveKind<float>;
  if (std::isnan(value)) {
    // A clear top mantissa bit marks a signalling NaN. It is answered with a fixed float pattern
    // that is also signalling, since a cast would quieten it.
    if ((std::bit_cast<std::uint64_t>(value) & 0x0008000000000000u) == 0)
      return std::bit_cast<float>(std::uint32_t{0x7FA00000});
    typeMismatch(kind, path, "Double value exceeds Float value range");
  }
  // Must precede the cast, which is undefined for finite values out of float's range. Infinities
  // pass and stay infinite.
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) typeMismatch(kind, path, "Double value exceeds Float value range");
  auto narrowed = static_cast<float>(value);
  if (static_cast<double>(narrowed) != value) typeMismatch(kind, path, "Double value exceeds Float value range");
  return narrowed;
}

// Type check, read and narrowing check of one primitive.
Primitive readPrimitive(const xpc::Object& object, PrimitiveKind kind, const CodingPath& path) {
  switch (kind) {
  case primitiveKind<bool>:
    expectType(object, xpc::Type::boolean, kind, path);
    return object.boolValue();
  case primitiveKind<std::string>: {
    expectType(object, xpc::Type::string, kind, path);
    const char* text = object.stringPointer();
    // Checked before the pointer is used, as building a string view from null is undefined.
    if (!text) throw DecodingError::valueNotFound(primitiveName(kind), {path, "String pointer is null"});
    return repairUtf8(text);
  }
  case primitiveKind<double>:
    expectType(object, xpc::Type::double_, kind, path);
    return object.doubleValue();
  case primitiveKind<float>:
    expectType(object, xpc::Type::double_, kind, path);
    return narrowFloat(object.doubleValue(), path);
  case primitiveKind<std::int8_t>:
    expectType(object, xpc::Type::int64, kind, path);
    return narrowSigned<std::int8_t>(object.int64Value(), kind, path);
  case primitiveKind<std::int16_t>:
    expectType(object, xpc::Type::int64, kind, path);
    return narrowSigned<std::int16_t>(object.int64Value(), kind, path);
  case primitiveKind<std::int32_t>:
    expectType(object, xpc::Type::int64, kind, path);
    return narrowSigned<std::int32_t>(object.int64Value(), kind, path);
  case primitiveKind<std::int64_t>:
    expectType(object, xpc::Type::int64, kind, path);
    return object.int64Value();
  case primitiveKind<std::uint8_t>:
    expectType(object, xpc::Type::uint64, kind, path);
    return narrowUnsigned<std::uint8_t>(object.uint64Value(), kind, path);
  case primitiveKind<std::uint16_t>:
    expectType(object, xpc::Type::uint64, kind, path);
    return narrowUnsigned<std::uint16_t>(object.uint64Value(), kind, path);
  case primitiveKind<std::uint32_t>:
    expectType(object, xpc::Type::uint64, kind, path);
    return narrowUnsigned<std::uint32_t>(object.uint64Value(), kind, path);
  case primitiveKind<std::uint64_t>:
    expectType(object, xpc::Type::uint64, kind, path);
    return object.uint64Value();
  }
  // A kind outside the list is a mistake in the program, not in the data, so it does not become a
  // DecodingError.
  fatalError("Unknown primitive kind");
}

} // namespace

void XPCDecoder::decodeWith(const xpc::Object& object, const DecodeFunction& decode) const {
  // The decoder lives on the stack, so the decode function must not keep a reference to it after
  // returning.
  XPCDecoderImpl decoder({}, object);
  decode(decoder);
}

// Decoder

std::shared_ptr<KeyedDecodingContainer> XPCDecoderImpl::container(const KeyType& keyType) {
  return std::make_shared<XPCKeyedDecodingContainer>(codingPath_, keyType, encodedValue_);
}

std::shared_ptr<UnkeyedDecodingContainer> XPCDecoderImpl::unkeyedContainer() {
  // Each request builds a new container over the same object, so a second one starts again at the
  // first element.
  return std::make_shared<XPCUnkeyedDecodingContainer>(codingPath_, encodedValue_);
}

std::shared_ptr<SingleValueDecodingContainer> XPCDecoderImpl::singleValueContainer() {
  return std::make_shared<XPCSingleValueDecodingContainer>(codingPath_, encodedValue_);
}

// Keyed

XPCKeyedDecodingContainer::XPCKeyedDecodingContainer(CodingPath path, const KeyType& keyType, const xpc::Object& object)
    : codingPath_(std::move(path)), keyType_(keyType) {
  // A wrong object type and an unknown key end in the same error, thrown below.
  bool complete = object.type() == xpc::Type::dictionary && object.forEach([&](const std::string& text, const xpc::Object& value) {
    auto key = keyType_.key(text);
    if (!key) return false;
    allKeys_.push_back(std::move(*key));
    encodedValues_.emplace(text, value);
    return true;
  });
  // Uses the member, because the path parameter has already been moved from.
  if (!complete) throw DecodingError::dataCorrupted({codingPath_, fmt::format("Failed to decode {}", keyType_.name())});
}

// The returned reference points into the map, which does not change after construction, so it
// stays valid as long as the container.
const xpc::Object& XPCKeyedDecodingContainer::lookUp(const CodingKey& key) const {
  auto found = encodedValues_.find(key.stringValue);
  if (found == encodedValues_.end())
    throw DecodingError::keyNotFound(key, {codingPath_, fmt::format("Coding key {} not found", key.description())});
  return found->second;
}

// A missing key throws instead of counting as nil; ask contains first when the key is optional.
bool XPCKeyedDecodingContainer::decodeNil(const CodingKey& key) { return lookUp(key).type() == xpc::Type::null; }

Primitive XPCKeyedDecodingContainer::decodePrimitive(PrimitiveKind kind, const CodingKey& key) {
  return readPrimitive(lookUp(key), kind, codingPath_);
}

void XPCKeyedDecodingContainer::decodeValue(const DecodeFunction& decode, const CodingKey& key) {
  // Appending the key makes errors from inside the nested value show where it sits.
  XPCDecoderImpl decoder(appending(codingPath_, key), lookUp(key));
  decode(decoder);
}

std::shared_ptr<KeyedDecodingContainer> XPCKeyedDecodingContainer::nestedContainer(const KeyType& keyType,
                                                                                   const CodingKey& key) {
  return std::make_shared<XPCKeyedDecodingContainer>(appending(codingPath_, key), keyType, lookUp(key));
}

std::shared_ptr<UnkeyedDecodingContainer> XPCKeyedDecodingContainer::nestedUnkeyedContainer(const CodingKey& key) {
  return std::make_shared<XPCUnkeyedDecodingContainer>(appending(codingPath_, key), lookUp(key));
}

std::shared_ptr<Decoder> XPCKeyedDecodingContainer::superDecoder() {
  auto key = keyType_.key("super");
  // A key type without "super" is a programming error and stops the process; a dictionary merely
  // lacking that entry throws keyNotFound from lookUp.
  if (!key) fatalError();
  return superDecoder(*key);
}

std::shared_ptr<Decoder> XPCKeyedDecodingContainer::superDecoder(const CodingKey& key) {
  return std::make_shared<XPCDecoderImpl>(appending(codingPath_, key), lookUp(key));
}

// Unkeyed

XPCUnkeyedDecodingContainer::XPCUnkeyedDecodingContainer(CodingPath path, const xpc::Object& object)
    : codingPath_(std::move(path)) {
  if (object.type() != xpc::Type::array)
    throw DecodingError::dataCorrupted({codingPath_, "Expected type XPC_TYPE_ARRAY"});
  // Positions that yield no element are skipped, so count() and the index refer to the elements
  // kept.
  for (std::size_t i = 0; i < object.count(); ++i)
    if (auto element = object.at(i)) encodedValues_.push_back(*element);
}

// The shared bounds check for the reads below; they call it before touching the index.
const xpc::Object& XPCUnkeyedDecodingContainer::current() const {
  if (isAtEnd()) throw DecodingError::dataCorrupted({codingPath_, "No more elements left to decode"});
  return encodedValues_[static_cast<std::size_t>(currentIndex_)];
}

bool XPCUnkeyedDecodingContainer::decodeNil() {
  // A non-null element is left in place, so the caller can go on to decode it as a value.
  if (current().type() != xpc::Type::null) return false;
  ++currentIndex_;
  return true;
}

Primitive XPCUnkeyedDecodingContainer::decodePrimitive(PrimitiveKind kind) {
  auto value = readPrimitive(current(), kind, codingPath_);
  // Advancing comes after the read. If the read throws, the index still points at the same element
  // and another type can be tried.
  ++currentIndex_;
  return value;
}

void XPCUnkeyedDecodingContainer::decodeValue(const DecodeFunction& decode) {
  XPCDecoderImpl decoder(codingPath_, current());
  decode(decoder);
  // Skipped when decode throws, leaving the element unconsumed.
  ++currentIndex_;
}

std::shared_ptr<KeyedDecodingContainer> XPCUnkeyedDecodingContainer::nestedContainer(const KeyType& keyType) {
  // Built before the index moves, so an element that is not a suitable dictionary stays current.
  auto container = std::make_shared<XPCKeyedDecodingContainer>(codingPath_, keyType, current());
  ++currentIndex_;
  return container;
}

std::shared_ptr<UnkeyedDecodingContainer> XPCUnkeyedDecodingContainer::nestedUnkeyedContainer() {
  auto container = std::make_shared<XPCUnkeyedDecodingContainer>(codingPath_, current());
  ++currentIndex_;
  return container;
}

std::shared_ptr<Decoder> XPCUnkeyedDecodingContainer::superDecoder() {
  auto decoder = std::make_shared<XPCDecoderImpl>(codingPath_, current());
  ++currentIndex_;
  return decoder;
}

// Single value

Primitive XPCSingleValueDecodingContainer::decodePrimitive(PrimitiveKind kind) {
  // Nothing is consumed, so the same value can be read repeatedly, even as different kinds.
  return readPrimitive(encodedValue_, kind, codingPath_);
}

void XPCSingleValueDecodingContainer::decodeValue(const DecodeFunction& decode) {
  XPCDecoderImpl decoder(codingPath_, encodedValue_);
  decode(decoder);
}

xpc::Object SingleValueDecodingContainer::decodeObject() {
  // Handing out the raw object works only on this library's own container, since others have no
  // XPC object to give; hence the run-time check.
  auto* own = dynamic_cast<XPCSingleValueDecodingContainer*>(this);
  if (!own)
    throw DecodingError::typeMismatch("xpc_object_t", {codingPath(), "xpc_obhect_t can only be decoded using an XPCDecoder"});
  return own->object();
}

} // namespace ZVXPC
