/*
 * Checks the small value types that pass between a host and a file system: errors, names, URLs,
 * identifiers, attributes and directory entries. Most tests build a value, possibly from a table
 * of inputs, and compare what its accessors give back. The attribute test with two threads
 * differs: it runs a writer against a reader to show that an update is seen as a whole.
 */
#include "fskit/CollectingEntryPacker.h"
#include "fskit/Error.h"
#include "fskit/FSErrorCode.h"
#include "fskit/FSFileName.h"
#include "fskit/FSItemAttributes.h"
#include "fskit/FSItemSetAttributesRequest.h"
#include "fskit/FSEntityIdentifier.h"
#include "fskit/URL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace fskit {
namespace {

TEST(FSKitErrors, POSIXErrorsCarryTheirNumberAndFSKitErrorsTheirCode) {
  Error posix = fs_errorForPOSIXError(ENXIO);
  EXPECT_EQ(posix.domain(), Error::posixDomain);
  EXPECT_EQ(posix.code(), ENXIO);
  EXPECT_TRUE(posix.isPOSIX());
  EXPECT_FALSE(posix.description().empty());

  Error unrecognized = makeFSError(FSErrorCode::resourceUnrecognized);
  EXPECT_EQ(unrecognized.domain(), Error::fskitDomain);
  EXPECT_EQ(unrecognized.code(), 4501);
  EXPECT_FALSE(unrecognized.isPOSIX());
  // Domain and code both belong to an error's identity, and here both differ.
  EXPECT_NE(posix, unrecognized);
}

TEST(FSFileNameTest, StringFormOnlyForValidUTF8) {
  struct Case {
    std::string bytes;
    bool text;
  };
  // The rejected sequences would decode to forbidden values: C0 AF gives 2F in two bytes where one
  // is enough, ED A0 80 gives D800, and F4 90 80 80 gives 110000, one past the last code point.
  const std::vector<Case> cases = {
      {"abc", true},
      {"", true},
      {"\xC3\xA9t\xC3\xA9", true},       // été
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xFF", false},                   // no lead byte
      {"\xC3", false},                   // truncated
      {"\xC0\xAF", false},               // overlong '/'
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {std::string("a\0b", 3), true},    // NUL is a character
  };
  for (const auto& c : cases) {
    auto name = FSFileName::withData(Data(std::string_view(c.bytes)));
    // The bytes are kept whether or not they are text; only the string form may be absent.
    EXPECT_EQ(name->data().size(), c.bytes.size());
    auto text = name->string();
    EXPECT_EQ(text.has_value(), c.text) << c.bytes;
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

TEST(URLTest, HostKeepsPercentEscapes) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
  };
  // User, password and port are cut off, but the brackets of an IPv6 address stay, and "a%20b"
  // keeps its five characters. An empty authority and a missing one both give no host.
  const std::vector<Case> cases = {
      {"zvfs://12345678-9ABC-DEF0-1234-56789ABCDEF0", "12345678-9ABC-DEF0-1234-56789ABCDEF0"},
      {"zvfs://user:pw@host.example:99/path?q#f", "host.example"},
      {"zvfs://a%20b/x", "a%20b"},
      {"zvfs://[::1]:80/", "[::1]"},
      {"zvfs:///path", std::nullopt},
      {"zvfs:opaque", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme(), "zvfs");
    EXPECT_EQ(url->host(), c.host) << c.text;
  }
  EXPECT_FALSE(URL::parse("no scheme here"));
  // A colon alone is not enough: the scheme before it is empty.
  EXPECT_FALSE(URL::parse(":x"));
}

TEST(FSEntityIdentifierTest, TextIsUpperCaseCanonical) {
  // Each byte becomes two digits, grouped as 4-2-2-2-6 bytes. Bytes 8 and 9, 00 and 7A, form the
  // fourth group "007A", leading zeros included.
  FSEntityIdentifier id({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7A, 0x65, 0x6C, 0x76, 0x6F, 0x78, 0x61});
  EXPECT_EQ(id.uuidString(), "00000000-0000-0000-007A-656C766F7861");
}

TEST(FSItemAttributesTest, SettingMarksValidAndInvalidatingKeepsValues) {
  FSItemAttributes attributes;
  EXPECT_FALSE(attributes.isValid(FSItemAttribute::size));
  attributes.setSize(42);
  attributes.setMode(0644);
  EXPECT_TRUE(attributes.isValid(FSItemAttribute::size));
  EXPECT_TRUE(attributes.isValid(FSItemAttribute::size | FSItemAttribute::mode));
  // A combined mask is valid only if every bit in it is: size was set but uid was not, so the
  // answer is false.
  EXPECT_FALSE(attributes.isValid(FSItemAttribute::size | FSItemAttribute::uid));
  attributes.invalidateAllProperties();
  EXPECT_FALSE(attributes.isValid(FSItemAttribute::size));
  // Invalidating clears the marks, not the storage, so the old 42 can still be read.
  EXPECT_EQ(attributes.size(), 42u);
}

TEST(FSItemAttributesTest, ReadersSeeAnUpdateWholeWhileItRuns) {
  FSItemAttributes attributes;
  // Starts with both ids equal, the state each later update preserves, so a snapshot taken before
  // the writer's first step passes too.
  attributes.update([](FSItemAttributes::Values& v) {
    v.setUID(0);
    v.setGID(0);
  });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint32_t i = 1; i < 20000; ++i) {
      attributes.update([i](FSItemAttributes::Values& v) {
        v.setUID(i);
        v.setGID(i);
      });
    }
    // Set after the last update, so the reader below keeps checking for as long as updates run.
    stop = true;
  });
  std::size_t torn = 0;
  while (!stop) {
    // Both ids must come from one snapshot. Separate calls to uid() and gid() could fall on either
    // side of an update and differ without any tearing.
    auto values = attributes.snapshot();
    if (values.uid != values.gid) ++torn;
  }
  // After the join the last update has surely been made; the loop ends at 19999, the value
  // expected below.
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(attributes.uid(), 19999u);
}

TEST(FSItemSetAttributesRequestTest, ConsumedBitsAccumulate) {
  FSItemSetAttributesRequest request;
  request.consume(FSItemAttribute::size);
  // Adds to the earlier bit instead of replacing it, so a request can be consumed attribute by
  // attribute.
  request.consume(FSItemAttribute::mode);
  EXPECT_EQ(request.consumedAttributes(), FSItemAttribute::size | FSItemAttribute::mode);
  EXPECT_TRUE(request.wasAttributeConsumed(FSItemAttribute::mode));
  EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::uid));
}

TEST(CollectingEntryPackerTest, RefusesEntriesBeyondItsCapacity) {
  CollectingEntryPacker packer(2);
  auto name = FSFileName::withString("x");
  EXPECT_TRUE(packer.packEntry(name, FSItemType::file, 3, 1, nullptr));
  EXPECT_TRUE(packer.packEntry(name, FSItemType::directory, 4, 2, nullptr));
  // The capacity of 2 is used up, so this entry is refused and not stored, yet it still counts as
  // offered: 3 offered, 2 kept.
  EXPECT_FALSE(packer.packEntry(name, FSItemType::file, 5, 3, nullptr));
  auto entries = packer.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].itemID, 4u);
  EXPECT_EQ(entries[1].nextCookie, 2u);
  EXPECT_EQ(packer.offered(), 3u);
}

} // namespace
} // namespace fskit
