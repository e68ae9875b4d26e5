/*
 * Pins down how messages and errors look on the wire: values are encoded, the resulting objects
 * inspected, and then decoded back. No connection is opened, since XPCEncoder and XPCDecoder work
 * on objects in memory. Two helpers serve the failure cases, one building dictionaries shaped like
 * encoded enum cases and the other turning a decoding failure into comparable text. The last tests
 * cover text that has to match exactly: the code signing requirement, the log categories and the
 * version strings. The tests share no state, so they can run in any order.
 */
#include "Common/FSModuleParameters.h"
#include "Common/Logger.h"
#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"
#include "Common/XPCProtocol/DiscoverVolume.h"
#include "Common/XPCProtocol/Install.h"
#include "Common/XPCProtocol/MountVolume.h"

#include "ZVXPC/BundleInfo.h"
#include "ZVXPC/XPCDecoder.h"
#include "ZVXPC/XPCEncoder.h"

#include "xpc/PeerRequirement.h"

#include <gtest/gtest.h>

#include <limits>

namespace ZVXPC {
namespace {

using xpc::Object;
namespace Protocol = XPCProtocol;

// Gives the shape of an encoded enum without using the encoder: {"other"} becomes a dictionary
// whose key "other" holds an empty dictionary, and an empty list becomes an empty dictionary.
Object caseDictionary(std::vector<const char*> keys) {
  Object encoded = Object::dictionary();
  for (auto key : keys) encoded.set(key, Object::dictionary());
  return encoded;
}

// Drops the decoded value, because callers only compare text. Only DecodingError is turned into
// text; another exception type passes through and fails the calling test.
template <class E> std::string decodeFailureText(const Object& object) {
  try {
    XPCDecoder().decode<E>(object);
  } catch (const DecodingError& error) {
    return error.context().debugDescription;
  }
  return "decoded";
}

// Both ends have to agree on these strings, because the router finds a handler by them. Changing
// one cuts off a peer that still sends the former text.
TEST(XPCMessageKindsTest, PathsNameTheirKinds) {
  EXPECT_EQ(Protocol::DeactivateDevice::path.identifier(), "device/deactivate");
  EXPECT_EQ(Protocol::MountVolume::path.identifier(), "volume/mount");
  EXPECT_EQ(Protocol::AdvertiseVolume::path.identifier(), "volume/advertise");
  EXPECT_EQ(Protocol::ActivateDevice::path.identifier(), "device/activate");
  EXPECT_EQ(Protocol::CreateMountPoint::path.identifier(), "mountpoint/create");
  EXPECT_EQ(Protocol::DiscoverVolume::path.identifier(), "volume/discover");
  EXPECT_EQ(Protocol::Install::path.identifier(), "install");
  EXPECT_EQ(Protocol::Version::path.description(), "version");
}

TEST(XPCMessageKindsTest, ErrorsEncodeAsOneCaseKey) {
  // The case has no associated values, so its name is the key and the value is an empty
  // dictionary.
  Object encoded = XPCEncoder().encode(Protocol::DeactivateDevice::Error::removingDiskImageFailed);
  // The count and the key are asserted, not just expected, because the lines below dereference the
  // entry.
  ASSERT_EQ(encoded.count(), 1u);
  ASSERT_TRUE(encoded.get("removingDiskImageFailed"));
  EXPECT_EQ(encoded.get("removingDiskImageFailed")->type(), xpc::Type::dictionary);
  EXPECT_EQ(encoded.get("removingDiskImageFailed")->count(), 0u);
  EXPECT_EQ(XPCDecoder().decode<Protocol::DeactivateDevice::Error>(encoded),
            Protocol::DeactivateDevice::Error::removingDiskImageFailed);

  EXPECT_TRUE(XPCEncoder().encode(Protocol::MountVolume::Error::unsupportedChannel).get("unsupportedChannel"));
  EXPECT_TRUE(XPCEncoder().encode(Protocol::AdvertiseVolume::Error::advertisingVolumeFailed).get("advertisingVolumeFailed"));
  // Decoding starts from a hand-built dictionary, so the test still holds the key to its exact
  // spelling if encoder and decoder were to change together.
  EXPECT_EQ(XPCDecoder().decode<Protocol::ActivateDevice::Error>(caseDictionary({"initializingDeviceFailed"})),
            Protocol::ActivateDevice::Error::initializingDeviceFailed);
  EXPECT_TRUE(XPCEncoder().encode(Protocol::Version::Error::bundleVersionLookupFailed).get("bundleVersionLookupFailed"));
}

// Two rules for keys that name no case. The DeactivateDevice and MountVolume errors skip them and
// then require exactly one known key; the ActivateDevice error fails as soon as one is present.
TEST(XPCMessageKindsTest, ModuleErrorsCountOnlyCaseKeysOthersRefuseUnknownKeys) {
  const std::string invalidCount = "Invalid number of keys found, expected one.";
  using Deactivate = Protocol::DeactivateDevice::Error;
  // Two known keys give a count of two, and the empty dictionary gives zero. The unknown key in
  // the third check is not counted, so it also gives zero and the same text.
  EXPECT_EQ(decodeFailureText<Deactivate>(caseDictionary({"detachingDeviceFailed", "removingDiskImageFailed"})), invalidCount);
  EXPECT_EQ(decodeFailureText<Deactivate>(caseDictionary({})), invalidCount);
  EXPECT_EQ(decodeFailureText<Deactivate>(caseDictionary({"other"})), invalidCount);
  // One known and one unknown key count as one, so the known case is decoded.
  EXPECT_EQ(XPCDecoder().decode<Deactivate>(caseDictionary({"detachingDeviceFailed", "other"})),
            Deactivate::detachingDeviceFailed);
  EXPECT_EQ(decodeFailureText<Protocol::MountVolume::Error>(caseDictionary({"other"})), invalidCount);

  Object notADictionary = Object::dictionary();
  // The key is right but its value is an integer instead of a dictionary. Only the failure is
  // checked here, not its wording.
  notADictionary.set("unsupportedChannel", Object::int64(1));
  EXPECT_NE(decodeFailureText<Protocol::MountVolume::Error>(notADictionary), "decoded");

  // One valid case is present, yet the extra key decides the outcome, and the text names the
  // coding keys instead of the count.
  EXPECT_EQ(decodeFailureText<Protocol::ActivateDevice::Error>(caseDictionary({"attachingDiskImageFailed", "other"})),
            "Failed to decode XPCProtocol.ActivateDevice.Error.CodingKeys");
  // An empty dictionary holds no unknown key to refuse, so the count is what fails.
  EXPECT_EQ(decodeFailureText<Protocol::CreateMountPoint::Error>(caseDictionary({})), invalidCount);
}

TEST(XPCMessageKindsTest, MountOptionsCarryFlagsAndOptionalName) {
  using Options = Protocol::MountVolume::MountOptions;
  // Zero, all bits set, only the sign bit set and a mixed pattern: the flags have to pass through
  // as a signed 64-bit number, with no bit masked off or rejected.
  for (std::int64_t raw : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(), std::int64_t{0x1234}}) {
    Options options{{raw}, std::nullopt};
    Object encoded = XPCEncoder().encode(options);
    EXPECT_EQ(encoded.get("flags")->type(), xpc::Type::int64);
    EXPECT_EQ(encoded.get("flags")->int64Value(), raw);
    // A missing name leaves the key out altogether; no placeholder is written.
    EXPECT_FALSE(encoded.get("volumeName"));
    EXPECT_EQ(XPCDecoder().decode<Options>(encoded), options);
  }
  // An empty name is still a name. It has to come back as a present, empty string and not be
  // folded into the missing case tested above.
  Options named{{}, ""};
  auto decoded = XPCDecoder().decode<Options>(XPCEncoder().encode(named));
  ASSERT_TRUE(decoded.volumeName);
  EXPECT_EQ(*decoded.volumeName, "");
  EXPECT_TRUE(decoded.flags.isEmpty());

  // Worked in bits: the union of 0110 and 0011 is 0111, the intersection 0010, the bits in just
  // one of them 0101, and a without b is 0100. contains() wants every bit of its argument, so a
  // does not contain b, as bit 0 is missing from 0110.
  Options::Flags a{0b0110}, b{0b0011};
  EXPECT_EQ((a | b).rawValue, 0b0111);
  EXPECT_EQ((a & b).rawValue, 0b0010);
  EXPECT_EQ((a ^ b).rawValue, 0b0101);
  EXPECT_EQ(a.subtracting(b).rawValue, 0b0100);
  EXPECT_TRUE((a | b).contains(a));
  EXPECT_FALSE(a.contains(b));
}

TEST(XPCMessageKindsTest, IdentifiersTravelAsUpperCaseText) {
  // The input is lower case on purpose: parsing accepts it, while the encoded text is upper case.
  auto identifier = *UUID::parse("0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5");
  Object encoded = XPCEncoder().encode(Protocol::ActivateDevice::Message{identifier});
  EXPECT_EQ(encoded.get("identifier")->stringValue(), "0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5");
  EXPECT_EQ(XPCDecoder().decode<Protocol::ActivateDevice::Message>(encoded).identifier, identifier);

  // The last group has eleven digits instead of twelve, 35 characters in all. Setting the key
  // again replaces the valid text encoded above.
  encoded.set("identifier", Object::string("0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F"));
  EXPECT_EQ(decodeFailureText<Protocol::ActivateDevice::Message>(encoded),
            "Attempted to decode UUID from invalid UUID string.");

  Object reply = XPCEncoder().encode(Protocol::ActivateDevice::Reply{"loop7"});
  EXPECT_EQ(reply.count(), 1u);
  EXPECT_EQ(reply.get("bsdName")->stringValue(), "loop7");
}

TEST(XPCMessageKindsTest, MountPointOwnersAreUnsigned32Bit) {
  Protocol::CreateMountPoint::Message message{URL::fileURL("/Volumes/Disk"), 501, 20};
  Object encoded = XPCEncoder().encode(message);
  EXPECT_EQ(encoded.get("userIdentifier")->type(), xpc::Type::uint64);
  // The URL is encoded as a dictionary of its own, with its text under "relative".
  EXPECT_EQ(encoded.get("mountPoint")->get("relative")->stringValue(), "file:///Volumes/Disk");
  EXPECT_EQ(XPCDecoder().decode<Protocol::CreateMountPoint::Message>(encoded), message);

  // 4294967296 is 2^32, one more than a UInt32 can hold. Cutting it to 32 bits would give group 0,
  // so the decoder has to report the range instead.
  encoded.set("groupIdentifier", Object::uint64(4294967296u));
  EXPECT_EQ(decodeFailureText<Protocol::CreateMountPoint::Message>(encoded), "UInt64 value exceeds UInt32 value range");
}

TEST(XPCMessageKindsTest, InstallCarriesAFlagAndFailsWithIdentifiers) {
  // The message is a bare boolean, not a dictionary with a field.
  EXPECT_EQ(XPCEncoder().encode(Protocol::Install::Message{true}).type(), xpc::Type::boolean);
  // This error is a structure with a list, so it has a field key where the enum errors have a case
  // key. The round trip also checks the order of the names.
  Protocol::Install::Error error{{"zvdaemon", "zvbroker"}};
  Object encoded = XPCEncoder().encode(error);
  ASSERT_EQ(encoded.get("identifiers")->type(), xpc::Type::array);
  EXPECT_EQ(encoded.get("identifiers")->count(), 2u);
  EXPECT_EQ(XPCDecoder().decode<Protocol::Install::Error>(encoded), error);
}

TEST(XPCMessageKindsTest, DiscoveredEndpointIsTheObjectItself) {
  // A plain dictionary can play the endpoint because the wrapper passes its object through without
  // looking at the type. It adds no layer of its own under the key.
  Object endpoint = Object::dictionary();
  Object encoded = XPCEncoder().encode(Protocol::DiscoverVolume::Reply{XPCObjectWrapper{endpoint}});
  EXPECT_TRUE(*encoded.get("endpoint") == endpoint);
  EXPECT_TRUE(XPCDecoder().decode<Protocol::DiscoverVolume::Reply>(encoded).endpoint.wrappedValue == endpoint);
}

TEST(XPCMessageKindsTest, ModuleRequirementTextIsExactAndUnderstood) {
  const auto& requirement = ZVCommon::FSModuleParameters::peerCodeSigningRequirements();
  EXPECT_EQ(requirement,
            "anchor apple generic and certificate leaf[subject.OU] = \"K9WQ2ZR7HD\" and identifier "
            "\"io.zelvoxa.variant.orvelfs.app\"");
  // Parsing the same text shows that it is not only spelled as expected but also readable by
  // PeerRequirement. The two peers differ just in the identifier, so the second result depends on
  // that clause alone.
  auto parsed = xpc::PeerRequirement::parse(requirement);
  EXPECT_TRUE(parsed.isSatisfiedBy({"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}));
  EXPECT_FALSE(parsed.isSatisfiedBy({"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.other", true}));
}

TEST(XPCMessageKindsTest, EveryComponentLogsUnderItsOwnCategory) {
  namespace Logger = ZVCommon::Logger;
  // The pairs hold references to the loggers instead of copies. All of them share one subsystem,
  // which leaves the category as the only way to tell them apart when filtering.
  const std::pair<const oslog::Logger&, const char*> loggers[] = {
      {Logger::fsModule(), "fsmodule"}, {Logger::app(), "app"},       {Logger::channel(), "channel"},
      {Logger::xpc(), "xpc"},           {Logger::daemon(), "daemon"}, {Logger::broker(), "broker"},
      {Logger::installer(), "installer"}};
  for (const auto& [logger, category] : loggers) {
    EXPECT_EQ(logger.subsystem(), "io.zelvoxa.variant.orvelfs");
    EXPECT_EQ(logger.category(), category);
  }
}

// An optional single sign followed by digits has to make up the whole text, so "1.0" gives nothing
// instead of 1. The largest value is 2^63 - 1; one more overflows and gives nothing, while the
// same digits with a minus sign are exactly the smallest value and are accepted.
TEST(XPCMessageKindsTest, BundleVersionParsesSignedDecimalOnly) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"4", 4},         {"+4", 4},          {"-3", -3},      {"1.0", std::nullopt},
      {" 4", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"+-3", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  // The text is printed in quotes so that the empty string and the leading blank can be seen in a
  // failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(BundleInfo::parseVersion(text), expected) << '"' << text << '"';
}

} // namespace
} // namespace ZVXPC
