/*
 * Pins down how values become xpc objects and return, by encoding, inspecting the object tree and
 * decoding it again. Helper types either list their fields through codingFields, which serves both
 * directions, or drive the containers by hand to reach corner cases. Refusals are checked by error
 * kind, exact description text and coding path, so rewording a message breaks these tests. The
 * later tests cover descriptor ownership, where encoding duplicates and decoding hands over a
 * descriptor that closes with its owner.
 */
#include "ZVXPC/FileDescriptor.h"
#include "ZVXPC/UUID.h"
#include "ZVXPC/URL.h"
#include "ZVXPC/XPCCodableWrapper.h"
#include "ZVXPC/XPCDecoder.h"
#include "ZVXPC/XPCEncoder.h"
#include "ZVXPC/XPCObjectWrapper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace ZVXPC {
namespace {

using xpc::Object;

// Encoded as a dictionary of its own inside Sample, which gives the tests a nested level and an
// array of strings.
struct Inner {
  std::int32_t count = 0;
  std::vector<std::string> names;

  static constexpr auto codingFields() {
    return std::tuple{field("count", &Inner::count), field("names", &Inner::names)};
  }
  // Memberwise equality is what lets a round trip be checked with a single EXPECT_EQ.
  bool operator==(const Inner&) const = default;
};

// A case travels as a dictionary with one key, the case name, over an empty dictionary: green
// becomes {"green": {}}.
ZVXPC_CODABLE_ENUM(Colour, red, green)

struct Sample {
  std::int8_t small = 0;
  std::uint8_t byte = 0;
  std::uint32_t wide = 0;
  float ratio = 0;
  double precise = 0;
  bool flag = false;
  // The one optional field. When unset, its key is omitted instead of being written as null.
  std::optional<std::string> name;
  Inner inner;
  Colour colour = Colour::red;
  UUID identifier;

  static constexpr auto codingFields() {
    return std::tuple{field("small", &Sample::small),     field("byte", &Sample::byte),
                      field("wide", &Sample::wide),       field("ratio", &Sample::ratio),
                      field("precise", &Sample::precise), field("flag", &Sample::flag),
                      field("name", &Sample::name),       field("inner", &Sample::inner),
                      field("colour", &Sample::colour),   field("identifier", &Sample::identifier)};
  }
  bool operator==(const Sample&) const = default;
};

// The field order matters to the leak test: fd is listed before after, so a bad after fails once a
// descriptor has already been decoded.
struct Descriptor {
  XPCCodableWrapper<FileDescriptor> fd;
  std::string after;

  static constexpr auto codingFields() {
    return std::tuple{field("fd", &Descriptor::fd), field("after", &Descriptor::after)};
  }
};

// Uses values at the edge of their types (255, 4294967295) and leaves name unset, so the encoded
// dictionary has one key fewer than Sample has fields.
Sample sample() {
  Sample value;
  value.small = -1;
  value.byte = 255;
  value.wide = 4294967295u;
  // The float 0.1f and the double 0.1 are different numbers once widened, which shows whether
  // ratio is stored as the exact float value.
  value.ratio = 0.1f;
  value.precise = 0.1;
  value.flag = true;
  value.inner = {7, {"a", "b"}};
  value.colour = Colour::green;
  // The text is lower case on purpose: the encoded form is expected in upper case.
  value.identifier = *UUID::parse("0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5");
  return value;
}

// Returns the error by value so callers can inspect it after the catch. An exception of another
// type passes straight through and fails the test.
template <class T> DecodingError decodingFailure(const Object& object) {
  try {
    XPCDecoder().decode<T>(object);
  } catch (const DecodingError& error) {
    return error;
  }
  // ADD_FAILURE is used because FAIL returns from the function and needs a void return type. The
  // throw then ends the function, as there is no error to return.
  ADD_FAILURE() << "decoding succeeded";
  throw std::logic_error("decoding succeeded");
}

// F_GETFD only reads the descriptor flags, so probing changes nothing; it returns -1 for a number
// that is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(XPCCodingTest, StructureEncodesToTheWireFormsAndBack) {
  Sample value = sample();
  Object encoded = XPCEncoder().encode(value);

  ASSERT_EQ(encoded.type(), xpc::Type::dictionary);
  // Ten fields are listed and name is empty, hence nine keys.
  EXPECT_EQ(encoded.count(), 9u) << "the absent optional leaves its key out";
  EXPECT_FALSE(encoded.get("name"));
  // Signedness selects the wire type, whatever the width: int8 is stored as int64 and uint8 as
  // uint64. Decoding depends on this, since it refuses the other signedness.
  EXPECT_EQ(encoded.get("small")->type(), xpc::Type::int64);
  EXPECT_EQ(encoded.get("small")->int64Value(), -1);
  EXPECT_EQ(encoded.get("byte")->type(), xpc::Type::uint64);
  EXPECT_EQ(encoded.get("byte")->uint64Value(), 255u);
  // The stored double is the widened float, about 0.100000001, and not the nearest double to 0.1.
  EXPECT_EQ(encoded.get("ratio")->doubleValue(), static_cast<double>(0.1f));
  EXPECT_NE(encoded.get("ratio")->doubleValue(), 0.1);
  EXPECT_EQ(encoded.get("identifier")->stringValue(), "0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5");
  Object colour = *encoded.get("colour");
  ASSERT_EQ(colour.count(), 1u);
  EXPECT_EQ(colour.get("green")->type(), xpc::Type::dictionary);
  EXPECT_EQ(colour.get("green")->count(), 0u);
  EXPECT_EQ(encoded.get("inner")->get("names")->type(), xpc::Type::array);

  EXPECT_EQ(XPCDecoder().decode<Sample>(encoded), value);
  // An empty string is a present value and must come back as such, not as an absent optional.
  value.name = "";
  EXPECT_EQ(XPCDecoder().decode<Sample>(XPCEncoder().encode(value)), value);
}

TEST(XPCCodingTest, OptionalFieldHoldingNullDecodesAsAbsent) {
  Object encoded = XPCEncoder().encode(sample());
  // Encoding never writes null for this field, but decoding accepts it as absent. A non-optional
  // field holding null is refused, as the strict cases show.
  encoded.set("name", Object::null());
  EXPECT_FALSE(XPCDecoder().decode<Sample>(encoded).name);
}

// Asks the encoder for no container at all, which still yields an empty dictionary.
struct EncodesNothing {
  void encode(Encoder&) const {}
  static EncodesNothing decode(Decoder&) { return {}; }
};
// Requests a single-value container and writes nothing into it. Unlike a value that never asks for
// a container, this is an encoding error.
struct EmptySingleValue {
  void encode(Encoder& encoder) const { encoder.singleValueContainer(); }
  static EmptySingleValue decode(Decoder&) { return {}; }
};
// Requests two keyed containers from one encoder. The second replaces the first, so "a" is lost
// and only "b" remains in the result.
struct TwoContainers {
  void encode(Encoder& encoder) const {
    encoder.container(KeyType("First", {"a"}))->encode(std::int64_t{1}, "a");
    encoder.container(KeyType("Second", {"b"}))->encode(std::int64_t{2}, "b");
  }
  static TwoContainers decode(Decoder&) { return {}; }
};
// Writes to the nested container after its parent has moved on, and writes "x" twice. The nested
// handle must stay connected to the parent's tree, and the later value for a key wins.
struct LateNestedWrite {
  void encode(Encoder& encoder) const {
    auto container = encoder.container(KeyType("Outer", {"nested", "x", "y"}));
    auto nested = container->nestedContainer(KeyType("Inner", {"value"}), "nested");
    container->encode(std::int64_t{1}, "x");
    container->encode(std::int64_t{2}, "x");
    nested->encode("late", "value");
  }
  static LateNestedWrite decode(Decoder&) { return {}; }
};

TEST(XPCCodingTest, EncoderContainerRules) {
  EXPECT_EQ(XPCEncoder().encode(EncodesNothing{}).type(), xpc::Type::dictionary);

  Object two = XPCEncoder().encode(TwoContainers{});
  EXPECT_FALSE(two.get("a"));
  EXPECT_EQ(two.get("b")->int64Value(), 2);

  Object late = XPCEncoder().encode(LateNestedWrite{});
  EXPECT_EQ(late.get("x")->int64Value(), 2);
  EXPECT_EQ(late.get("nested")->get("value")->stringValue(), "late");

  // An empty vector still becomes an array, not the empty dictionary that a value writing nothing
  // gets.
  EXPECT_EQ(XPCEncoder().encode(std::vector<std::int64_t>{}).type(), xpc::Type::array);
  // The explicit length 5 puts a NUL inside the string. The xpc string ends at that NUL, so "cd"
  // does not survive.
  EXPECT_EQ(XPCEncoder().encode(std::string("ab\0cd", 5)).stringValue(), "ab");

  try {
    XPCEncoder().encode(EmptySingleValue{});
    FAIL() << "encoding succeeded";
  } catch (const EncodingError& error) {
    EXPECT_EQ(error.context().debugDescription, "No value encoded");
  }
}

TEST(XPCCodingTest, FloatKeepsSignallingNaNAndRoundTripsWidenedValues) {
  // 0x7F800001 is a signalling NaN: exponent all ones, quiet bit clear, lowest payload bit set. It
  // is built from bits because ordinary float arithmetic would quiet it.
  auto signalling = std::bit_cast<float>(std::uint32_t{0x7F800001});
  Object encoded = XPCEncoder().encode(signalling);
  // The quiet bit (bit 51) stays clear and bit 50 is set, so the value still signals, but the
  // original payload bit is gone.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(encoded.doubleValue()), 0x7FF4000000000000u);
  // Narrowing maps bit 50 of the double to bit 21 of the float, giving 0x7FA00000. The NaN is
  // still signalling but differs from the input bits.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(XPCDecoder().decode<float>(encoded)), 0x7FA00000u);

  // A double is accepted as float only when the float can hold it exactly: 0.5 fits, and a widened
  // 0.1f narrows back unchanged. Infinity is accepted too.
  EXPECT_EQ(XPCDecoder().decode<float>(Object::real(0.5)), 0.5f);
  EXPECT_EQ(XPCDecoder().decode<float>(XPCEncoder().encode(0.1f)), 0.1f);
  EXPECT_TRUE(std::isinf(XPCDecoder().decode<float>(Object::real(INFINITY))));
  // The largest values that still fit; the strict cases use the next value up, 128 and 2^32, and
  // expect a refusal.
  EXPECT_EQ(XPCDecoder().decode<std::int8_t>(Object::int64(127)), 127);
  EXPECT_EQ(XPCDecoder().decode<std::uint32_t>(Object::uint64(4294967295u)), 4294967295u);
}

// One row of the refusal table. The failure is a function so that decoding runs inside the loop,
// under the trace that names the case.
struct StrictCase {
  const char* name;
  std::function<DecodingError()> failure;
  DecodingError::Kind kind;
  std::string text;
};

TEST(XPCCodingTest, StrictDecodingRefusesWhatDoesNotFit) {
  // Each helper starts from a valid encoding and spoils exactly one thing, so the error can only
  // come from that change.
  auto withExtraKey = [] {
    Object encoded = XPCEncoder().encode(sample());
    encoded.set("extra", Object::boolean(true));
    return encoded;
  };
  auto withNull = [] {
    Object encoded = XPCEncoder().encode(sample());
    encoded.set("wide", Object::null());
    return encoded;
  };
  auto withoutKey = [] {
    Object encoded = XPCEncoder().encode(sample());
    // Setting a key to nullopt removes it, which is different from storing a null object.
    encoded.set("flag", std::nullopt);
    return encoded;
  };
  // Builds an enumeration dictionary with any number of case keys, valid or not, each over an
  // empty payload.
  auto colours = [](std::vector<const char*> keys) {
    Object encoded = Object::dictionary();
    for (auto key : keys) encoded.set(key, Object::dictionary());
    return encoded;
  };
  auto descriptorAsString = [] {
    Object encoded = Object::dictionary();
    encoded.set("fd", Object::string("3"));
    encoded.set("after", Object::string("x"));
    return encoded;
  };
  // The case name is valid but its payload is not empty. The error therefore names the key type of
  // the case, RedCodingKeys, and not that of the enumeration.
  auto nonEmptyCase = [] {
    Object payload = Object::dictionary();
    payload.set("extra", Object::int64(1));
    Object encoded = Object::dictionary();
    encoded.set("red", payload);
    return encoded;
  };

  using Kind = DecodingError::Kind;
  // Numeric rows sit one step outside the range: 128 for Int8, -2147483649 for Int32. The wire
  // type must match exactly, so even a 1 that would fit is refused across signedness or as a
  // double or bool. The row with "red" and "blue" has two keys but reports the unknown one, so
  // keys are recognised before they are counted.
  const StrictCase cases[] = {
      {"extra key", [&] { return decodingFailure<Sample>(withExtraKey()); }, Kind::dataCorrupted,
       "Failed to decode " + typeName<Sample>() + ".CodingKeys"},
      {"null for a non-optional", [&] { return decodingFailure<Sample>(withNull()); }, Kind::typeMismatch,
       "Expected encoded type uint64"},
      {"missing key", [&] { return decodingFailure<Sample>(withoutKey()); }, Kind::keyNotFound,
       "Coding key \"flag\" not found"},
      {"Int8 128", [] { return decodingFailure<std::int8_t>(Object::int64(128)); }, Kind::typeMismatch,
       "Int64 value exceeds Int8 value range"},
      {"Int32 below range", [] { return decodingFailure<std::int32_t>(Object::int64(-2147483649LL)); },
       Kind::typeMismatch, "Int64 value exceeds Int32 value range"},
      {"UInt32 2^32", [] { return decodingFailure<std::uint32_t>(Object::uint64(4294967296u)); }, Kind::typeMismatch,
       "UInt64 value exceeds UInt32 value range"},
      {"Float 0.1", [] { return decodingFailure<float>(Object::real(0.1)); }, Kind::typeMismatch,
       "Double value exceeds Float value range"},
      {"Float quiet NaN", [] { return decodingFailure<float>(Object::real(std::nan(""))); }, Kind::typeMismatch,
       "Double value exceeds Float value range"},
      {"Float beyond range", [] { return decodingFailure<float>(Object::real(1e300)); }, Kind::typeMismatch,
       "Double value exceeds Float value range"},
      {"uint64 as Int", [] { return decodingFailure<std::int64_t>(Object::uint64(1)); }, Kind::typeMismatch,
       "Expected encoded type int64"},
      {"int64 as UInt", [] { return decodingFailure<std::uint64_t>(Object::int64(1)); }, Kind::typeMismatch,
       "Expected encoded type uint64"},
      {"int64 as Double", [] { return decodingFailure<double>(Object::int64(1)); }, Kind::typeMismatch,
       "Expected encoded type double"},
      {"int64 as Bool", [] { return decodingFailure<bool>(Object::int64(1)); }, Kind::typeMismatch,
       "Expected encoded type bool"},
      {"enumeration with two keys", [&] { return decodingFailure<Colour>(colours({"red", "green"})); },
       Kind::typeMismatch, "Invalid number of keys found, expected one."},
      {"enumeration without keys", [&] { return decodingFailure<Colour>(colours({})); }, Kind::typeMismatch,
       "Invalid number of keys found, expected one."},
      {"enumeration with an unknown key", [&] { return decodingFailure<Colour>(colours({"red", "blue"})); },
       Kind::dataCorrupted, "Failed to decode " + typeName<Colour>() + ".CodingKeys"},
      {"case with a payload", [&] { return decodingFailure<Colour>(nonEmptyCase()); }, Kind::dataCorrupted,
       "Failed to decode " + typeName<Colour>() + ".RedCodingKeys"},
      {"descriptor holding a string", [&] { return decodingFailure<Descriptor>(descriptorAsString()); },
       Kind::typeMismatch, "Expected encoded type fd"},
      {"UUID text", [] { return decodingFailure<UUID>(Object::string("not-a-uuid")); }, Kind::dataCorrupted,
       "Attempted to decode UUID from invalid UUID string."},
      {"array over a dictionary", [] { return decodingFailure<std::vector<std::int64_t>>(Object::dictionary()); },
       Kind::dataCorrupted, "Expected type XPC_TYPE_ARRAY"},
      {"keyed over an array", [] { return decodingFailure<Inner>(Object::array()); }, Kind::dataCorrupted,
       "Failed to decode " + typeName<Inner>() + ".CodingKeys"},
  };
  for (const auto& test : cases) {
    // Adds the case name to the failures reported in this iteration, since every row shares the
    // same two checks.
    SCOPED_TRACE(test.name);
    DecodingError error = test.failure();
    EXPECT_EQ(error.kind(), test.kind);
    EXPECT_EQ(error.context().debugDescription, test.text);
  }
}

TEST(XPCCodingTest, NestedFailureCarriesTheFieldPath) {
  Object encoded = XPCEncoder().encode(sample());
  // The copy of the object refers to the same dictionary, so setting "count" through it also
  // changes encoded.
  Object inner = *encoded.get("inner");
  // 2^40 is a valid int64 but far outside Int32, so the error arises one level down, while
  // decoding Inner.
  inner.set("count", Object::int64(1LL << 40));
  DecodingError error = decodingFailure<Sample>(encoded);
  EXPECT_EQ(error.type(), "Int32");
  // The path holds the field that contains the failing structure, "inner"; "count" itself is not
  // part of it.
  ASSERT_EQ(error.context().codingPath.size(), 1u);
  EXPECT_EQ(error.context().codingPath[0].stringValue, "inner");
}

// Records each step of an unkeyed read as text, so that one comparison checks both the results and
// the cursor position between them.
struct Cursor {
  std::vector<std::string> seen;
  void encode(Encoder&) const {}
  static Cursor decode(Decoder& decoder) {
    auto container = decoder.unkeyedContainer();
    Cursor cursor;
    // A false answer from decodeNil must leave the cursor where it is; the index recorded next is
    // still 0.
    cursor.seen.push_back(container->decodeNil() ? "nil" : "not nil");
    cursor.seen.push_back(std::to_string(container->currentIndex()));
    try {
      // The element is an integer, so this fails and must not consume it. The int64 read below
      // then gets the same element.
      container->decode<std::string>();
    } catch (const DecodingError&) {
      cursor.seen.push_back("retry");
    }
    cursor.seen.push_back(std::to_string(container->decode<std::int64_t>()));
    // Here the element is null, and a true answer does consume it. That is why the following
    // decode finds the end of the array.
    cursor.seen.push_back(container->decodeNil() ? "nil" : "not nil");
    try {
      container->decode<std::int64_t>();
    } catch (const DecodingError& error) {
      cursor.seen.push_back(error.context().debugDescription);
    }
    return cursor;
  }
};

TEST(XPCCodingTest, UnkeyedCursorMovesOnlyOnSuccess) {
  // With [5, null] the cursor stays at 0 through the nil check and the failed string read, moves
  // to 1 on reading 5, and to the end on the null.
  Object array = Object::array();
  array.append(Object::int64(5));
  array.append(Object::null());
  auto cursor = XPCDecoder().decode<Cursor>(array);
  EXPECT_EQ(cursor.seen,
            (std::vector<std::string>{"not nil", "0", "retry", "5", "nil", "No more elements left to decode"}));
}

TEST(XPCCodingTest, InvalidUtf8IsRepaired) {
  // The lone 0xFF and the truncated sequence E2 82 each become one U+FFFD (EF BF BD). The literals
  // are split because a following "b" would be read as part of the hex escape.
  EXPECT_EQ(XPCDecoder().decode<std::string>(Object::string("a\xFF" "b\xE2\x82")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // The same lead bytes completed by AC form a valid character and pass unchanged.
  EXPECT_EQ(XPCDecoder().decode<std::string>(Object::string("\xE2\x82\xAC")), "\xE2\x82\xAC");
}

TEST(XPCCodingTest, UrlKeepsRelativeTextAndBase) {
  auto base = URL::parse("file:///Volumes/");
  // The dot segments and the escaped space are there to show that encoding stores the text as
  // given, without resolving it against the base.
  auto url = *URL::parse("My%20Disk/./x/../y", base);
  Object encoded = XPCEncoder().encode(url);
  EXPECT_EQ(encoded.get("relative")->stringValue(), "My%20Disk/./x/../y");
  EXPECT_EQ(encoded.get("base")->get("relative")->stringValue(), "file:///Volumes/");
  URL decoded = XPCDecoder().decode<URL>(encoded);
  EXPECT_EQ(decoded, url);
  // Resolution happens on demand: "./x/../y" collapses to "y" under the base. absoluteString keeps
  // %20, while path decodes it to a space.
  EXPECT_EQ(decoded.absoluteString(), "file:///Volumes/My%20Disk/y");
  EXPECT_EQ(decoded.path(), "/Volumes/My Disk/y");
  EXPECT_EQ(URL::fileURL("/Volumes/A b").absoluteString(), "file:///Volumes/A%20b");

  Object invalid = Object::dictionary();
  // A raw space is not valid in URL text, so decoding must report corrupted data rather than
  // escape it.
  invalid.set("relative", Object::string("a b"));
  EXPECT_EQ(decodingFailure<URL>(invalid).kind(), DecodingError::Kind::dataCorrupted);
}

// A stand-in for any encoder or decoder other than the XPC ones.
class ForeignEncoder final : public Encoder, public SingleValueEncodingContainer {
public:
  const CodingPath& codingPath() const override { return path_; }
  const UserInfo& userInfo() const override { return info_; }
  std::shared_ptr<KeyedEncodingContainer> container(const KeyType&) override { throw std::logic_error("unused"); }
  std::shared_ptr<UnkeyedEncodingContainer> unkeyedContainer() override { throw std::logic_error("unused"); }
  std::shared_ptr<SingleValueEncodingContainer> singleValueContainer() override {
    // The aliasing constructor with an empty owner gives a pointer to this object that owns
    // nothing, so releasing it deletes nothing. The encoder must outlive the container.
    return std::shared_ptr<SingleValueEncodingContainer>(std::shared_ptr<void>(), this);
  }
  void encodeNil() override {}
  // Values are silently discarded, so an error seen in the test comes from the wrapper's own check
  // and not from this class.
  void encodePrimitive(Primitive) override {}
  void encodeValue(const EncodeFunction&) override {}

private:
  // A non-empty path lets the test check that the error carries the coding path of the encoder it
  // was given.
  CodingPath path_{"field"};
  UserInfo info_;
};

class ForeignDecoder final : public Decoder, public SingleValueDecodingContainer {
public:
  const CodingPath& codingPath() const override { return path_; }
  const UserInfo& userInfo() const override { return info_; }
  std::shared_ptr<KeyedDecodingContainer> container(const KeyType&) override { throw std::logic_error("unused"); }
  std::shared_ptr<UnkeyedDecodingContainer> unkeyedContainer() override { throw std::logic_error("unused"); }
  std::shared_ptr<SingleValueDecodingContainer> singleValueContainer() override {
    // Non-owning in the same way as the encoder's container: valid only while this decoder lives.
    return std::shared_ptr<SingleValueDecodingContainer>(std::shared_ptr<void>(), this);
  }
  bool decodeNil() override { return false; }
  Primitive decodePrimitive(PrimitiveKind) override { return false; }
  void decodeValue(const DecodeFunction&) override {}

private:
  CodingPath path_;
  UserInfo info_;
};

// Calls Codable directly because XPCEncoder and XPCDecoder would supply their own coder, and the
// wrapper is to be tried with a different one.
TEST(XPCCodingTest, RawObjectsPassOnlyThroughTheXPCCoders) {
  ForeignEncoder encoder;
  try {
    Codable<XPCObjectWrapper>::encode(XPCObjectWrapper{Object::int64(1)}, encoder);
    FAIL() << "encoded through a foreign encoder";
  } catch (const EncodingError& error) {
    EXPECT_EQ(error.context().debugDescription, "xpc_obhect_t can only be encoded using an XPCEncoder");
    EXPECT_EQ(error.context().codingPath, CodingPath{"field"});
  }
  ForeignDecoder decoder;
  try {
    Codable<XPCObjectWrapper>::decode(decoder);
    FAIL() << "decoded through a foreign decoder";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(error.context().debugDescription, "xpc_obhect_t can only be decoded using an XPCDecoder");
  }

  Object same = Object::dictionary();
  Object encoded = XPCEncoder().encode(XPCObjectWrapper{same});
  EXPECT_TRUE(encoded == same) << "the very object, not a copy";
}

TEST(XPCCodingTest, DescriptorsAreDuplicatedAndOwned) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  // From here the wrappers own both pipe ends and close them on every exit from the test,
  // including a failed assertion.
  FileDescriptor readEnd(pipeEnds[0]);
  FileDescriptor writeEnd(pipeEnds[1]);

  // The message gets its own duplicate of the read end, so its lifetime is separate from that of
  // readEnd.
  Descriptor message{XPCCodableWrapper<FileDescriptor>{FileDescriptor(::dup(readEnd.rawValue()))}, "x"};
  int senderFd = message.fd.wrappedValue.rawValue();
  // Held in an optional so that the encoded object can be destroyed at a chosen moment below.
  std::optional<Object> encoded = XPCEncoder().encode(message);
  EXPECT_TRUE(isOpen(senderFd)) << "the sender's descriptor stays open";
  ASSERT_EQ(encoded->get("fd")->type(), xpc::Type::fd);

  int receivedFd;
  {
    Descriptor decoded = XPCDecoder().decode<Descriptor>(*encoded);
    receivedFd = decoded.fd.wrappedValue.rawValue();
    EXPECT_NE(receivedFd, senderFd);
    // Dropping the message object before the read proves that the decoded descriptor does not
    // depend on it.
    encoded.reset();
    ASSERT_EQ(::write(writeEnd.rawValue(), "z", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(receivedFd, &byte, 1), 1) << "the duplicate outlives the message object";
    EXPECT_EQ(byte, 'z');
  }
  // The number was saved before the scope ended, because the wrapper that owned it is gone by now.
  EXPECT_FALSE(isOpen(receivedFd)) << "a decoded descriptor nobody took is closed";

  // A later field that fails must not leak the descriptor decoded before it.
  Object broken = XPCEncoder().encode(message);
  // Decoding "after" as a string now fails on an int64, at a point where fd has already been
  // decoded.
  broken.set("after", Object::int64(1));
  // dup returns the lowest free number, so duplicating and closing at once reveals that number. A
  // descriptor leaked by the failed decode would occupy it, and the second dup would return a
  // higher one.
  int before = ::dup(0);
  ::close(before);
  EXPECT_THROW(XPCDecoder().decode<Descriptor>(broken), DecodingError);
  int after = ::dup(0);
  EXPECT_EQ(after, before) << "the lowest free descriptor is the same as before";
  ::close(after);
}

TEST(XPCCodingTest, ClosedDescriptorFailsTheWholeEncoding) {
  // Duplicating and closing yields a number that was valid a moment ago and is now closed, so
  // encoding cannot duplicate it.
  int fd = ::dup(0);
  ::close(fd);
  Descriptor message{XPCCodableWrapper<FileDescriptor>{FileDescriptor(fd)}, "x"};
  try {
    XPCEncoder().encode(message);
    FAIL() << "encoded a closed descriptor";
  } catch (const EncodingError& error) {
    EXPECT_EQ(error.context().debugDescription, "Failed to encode FileDescriptor (rawValue: " + std::to_string(fd) + ")");
  }
  // The wrapper closes what it holds on destruction, but this number is no longer its to close, so
  // ownership is given up first.
  message.fd.wrappedValue.release();
}

} // namespace
} // namespace ZVXPC
