/*
 * Checks the conversions between FUSE wire structures and the fskit attribute, identifier, type
 * and name objects. Attributes flow in both directions: apply copies a fuse_attr record into an
 * attributes object, and toFUSE writes the values set on a request into a fuse_setattr_in while
 * noting on the request which ones it consumed. Identifiers are node ids shifted up by one, with 0
 * standing for no valid item. Most conversions are driven by case tables, and the expected masks
 * are written as literal numbers so that a changed bit shows up as a failure.
 */
#include "ZVFSModule/FSItemAttributesExtensions.h"
#include "ZVFSModule/FSItemSetAttributesRequestExtensions.h"
#include "ZVFSModule/FSItemTypeExtensions.h"
#include "ZVFSModule/ItemIdentifier.h"
#include "ZVFSModule/ItemStore.h"
#include "ZVFSModule/RequestPartExtensions.h"

#include "fskit/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace ZVFSModule {
namespace {

using fskit::FSItemType;
namespace Attribute = fskit::FSItemAttribute;

// Starts from a zeroed record, so a test sees only the inode number and mode it passes plus the
// fields it sets afterwards.
fuse_attr record(std::uint64_t ino, std::uint32_t mode) {
  fuse_attr a{};
  a.ino = ino;
  a.mode = mode;
  return a;
}

// The mode word is split in two: the bits under 0170000 choose the type, and whatever remains is
// kept as the permissions. For 0100644 that gives file and 0644. Bits above the type field survive
// too, so 0100644 with bit 28 set keeps bit 28 in the permissions. Type bits that are zero or
// match no known type, as in 0007777 and 0170600, give unknown without disturbing the permissions.
TEST(ApplyAttributes, TypeAndPermissionBits) {
  struct Case {
    std::uint32_t mode;
    FSItemType type;
    std::uint32_t permissions;
  };
  const std::vector<Case> cases = {
      {0100644, FSItemType::file, 0644},
      {0040755, FSItemType::directory, 0755},
      {0007777, FSItemType::unknown, 07777},
      {0100644 | (1u << 28), FSItemType::file, 0644 | (1u << 28)},
      {0120777, FSItemType::symlink, 0777},
      {0010600, FSItemType::fifo, 0600},
      {0020600, FSItemType::characterDevice, 0600},
      {0060600, FSItemType::blockDevice, 0600},
      {0140600, FSItemType::socket, 0600},
      {0170600, FSItemType::unknown, 0600},
  };
  for (const auto& c : cases) {
    fskit::FSItemAttributes attributes;
    apply(attributes, record(5, c.mode));
    EXPECT_EQ(attributes.type(), c.type) << std::oct << c.mode;
    EXPECT_EQ(attributes.mode(), c.permissions) << std::oct << c.mode;
  }
}

// Three inode numbers count as not reported: 0, 0xFFFFFFFF and the 64-bit maximum. The value 1 <<
// 32 lies just past the 32-bit marker and must come through whole, which rules out truncating to
// 32 bits or rejecting everything above the marker.
TEST(ApplyAttributes, TheFileNumberIsTheInodeNumberTheFileSystemReports) {
  struct Case {
    std::uint64_t ino;
    bool reported;
  };
  const std::vector<Case> cases = {
      {1, true},
      {5, true},
      {std::uint64_t{1} << 32, true},
      {0, false},
      {0xFFFFFFFFu, false},
      {std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const auto& c : cases) {
    fskit::FSItemAttributes attributes;
    apply(attributes, record(c.ino, 0100644));
    EXPECT_EQ(attributes.isValid(Attribute::fileID), c.reported) << c.ino;
    // The value is compared only when the field is valid; for an unreported number the validity
    // bit is what counts.
    if (c.reported) {
      EXPECT_EQ(attributes.fileID(), c.ino);
    }
    // Only the root item has a parent the module knows.
    EXPECT_EQ(attributes.parentID(), 0u) << c.ino;
  }
}

TEST(ApplyAttributes, FieldsTimesAndFixedFlags) {
  fuse_attr a = record(5, 0100640);
  a.uid = 501;
  a.gid = 20;
  a.nlink = 3;
  a.flags = 0x8000;
  a.size = 12345;
  a.blocks = 99;
  a.rdev = 7;
  a.blksize = 4096;
  // A nanosecond value of -1 is outside the normal range and is expected back unchanged, so times
  // are copied without being normalized.
  a.atime = 100, a.atimensec = -1;
  a.mtime = 200, a.mtimensec = 2;
  a.ctime = 300, a.ctimensec = 3;
  a.crtime = -400, a.crtimensec = 4;

  fskit::FSItemAttributes attributes;
  // These three are set beforehand to values that differ from the expected results, which proves
  // that apply overwrites them rather than leaving them alone. The size 777 must become 99 * 512 =
  // 50688, and both flags must flip.
  attributes.setAllocSize(777);
  attributes.setSupportsLimitedXAttrs(true);
  attributes.setInhibitKernelOffloadedIO(false);
  apply(attributes, a);

  auto v = attributes.snapshot();
  EXPECT_EQ(v.uid, 501u);
  EXPECT_EQ(v.gid, 20u);
  EXPECT_EQ(v.linkCount, 3u);
  EXPECT_EQ(v.flags, 0x8000u);
  EXPECT_EQ(v.size, 12345u);
  EXPECT_EQ(v.accessTime.tv_sec, 100);
  EXPECT_EQ(v.accessTime.tv_nsec, -1);
  EXPECT_EQ(v.modifyTime.tv_sec, 200);
  EXPECT_EQ(v.modifyTime.tv_nsec, 2);
  EXPECT_EQ(v.changeTime.tv_sec, 300);
  EXPECT_EQ(v.changeTime.tv_nsec, 3);
  EXPECT_EQ(v.birthTime.tv_sec, -400);
  EXPECT_EQ(v.birthTime.tv_nsec, 4);
  EXPECT_FALSE(v.supportsLimitedXAttrs);
  EXPECT_TRUE(v.inhibitKernelOffloadedIO);
  // Allocation in 512-byte blocks, whatever the block size; the device number as given.
  EXPECT_EQ(v.allocSize, 99u * 512);
  // Multiplying by the record's blksize of 4096 instead of 512 would give a size eight times too
  // large.
  EXPECT_EQ(v.deviceNumber, 7u);
  // Not taken from the record: added and backup times stay invalid.
  EXPECT_FALSE(v.isValid(Attribute::addedTime));
  EXPECT_FALSE(v.isValid(Attribute::backupTime));
  // One call tests the whole mask, so a single invalid field among these is enough to fail it.
  EXPECT_TRUE(v.isValid(Attribute::uid | Attribute::gid | Attribute::mode | Attribute::type | Attribute::linkCount |
                        Attribute::flags | Attribute::size | Attribute::accessTime | Attribute::modifyTime |
                        Attribute::changeTime | Attribute::birthTime));
}

// An item is addressed by the node id it was looked up by, and shows the inode
// number the file system reports (its node id when it reports none).
TEST(ApplyAttributes, AnItemKeepsItsNodeAndShowsTheReportedInodeNumber) {
  Item::Store store;
  // Identifier 6 belongs to node 5, since identifiers are node ids plus one. The reported number
  // 41 differs from both, so a mix-up between the three would be visible.
  auto item = store.get(6, {});
  auto root = store.get(fskit::FSItemIDRootDirectory, {});
  auto unknown = store.get(fskit::FSItemIDInvalid, {});

  apply(*item->attributes(), record(41, 0100644));
  EXPECT_EQ(item->attributes()->fileID(), 41u);
  EXPECT_EQ(item->attributes()->parentID(), 0u);
  EXPECT_EQ(item->identifier(), 6u);
  EXPECT_EQ(item->nodeID(), 5u);
  // The earlier 41 must not linger: a record without a usable inode number puts the file number
  // back to the item's own node id, 5.
  apply(*item->attributes(), record(0xFFFFFFFFu, 0100644));
  EXPECT_EQ(item->attributes()->fileID(), 5u);

  // The root is the one item here with a known parent, and its parent stays 1 even though the
  // record reports inode 77.
  apply(*root->attributes(), record(77, 0040755));
  EXPECT_EQ(root->attributes()->fileID(), 77u);
  EXPECT_EQ(root->attributes()->parentID(), 1u);
  EXPECT_EQ(root->nodeID(), 1u);

  // With identifier 0 there is no node id to fall back on, so the file number stays invalid and
  // asking for the node id throws EIO.
  apply(*unknown->attributes(), record(0xFFFFFFFFu, 0100644));
  EXPECT_FALSE(unknown->attributes()->isValid(Attribute::fileID));
  try {
    (void)unknown->nodeID();
    ADD_FAILURE() << "identifier 0 gave a node id";
  } catch (const fskit::Error& error) {
    EXPECT_EQ(error.code(), EIO);
  }
}

// Adding one must not overflow: node 0xFFFFFFFE still maps to 0xFFFFFFFF, while the two marker
// values 0xFFFFFFFF and the 64-bit maximum map to 0, the invalid identifier. In the other
// direction one is subtracted, and 0 throws instead of wrapping to the maximum.
TEST(ItemIdentifiers, NodeIdsAndIdentifiersWithoutWrapAround) {
  EXPECT_EQ(itemIdentifier(1), 2u);
  EXPECT_EQ(itemIdentifier(0xFFFFFFFEu), 0xFFFFFFFFu);
  EXPECT_EQ(itemIdentifier(0xFFFFFFFFu), 0u);
  EXPECT_EQ(itemIdentifier(std::numeric_limits<std::uint64_t>::max()), 0u);
  EXPECT_EQ(nodeID(2), 1u);
  EXPECT_EQ(nodeID(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_THROW(nodeID(0), fskit::Error);
}

// Applies all the values through one update call, so each test can describe its request as a
// single lambda.
std::shared_ptr<fskit::FSItemSetAttributesRequest> requestWith(
    const std::function<void(fskit::FSItemAttributes::Values&)>& set) {
  auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
  request->update(set);
  return request;
}

TEST(ToFUSE, SizeAndModeOnly) {
  auto request = requestWith([](auto& v) {
    v.setSize(4096);
    v.setMode(0100600); // type bits go out as given
  });
  fuse_setattr_in in{};
  toFUSE(*request, in);
  // The valid mask uses FUSE bits and the consumed mask uses fskit bits, and they are numbered
  // differently. Here valid is 0x8 for size plus 0x1 for mode, while consumed is 0x40 plus 0x2.
  EXPECT_EQ(in.valid, 0x9u);
  EXPECT_EQ(in.size, 4096u);
  EXPECT_EQ(in.mode, 0100600u);
  EXPECT_EQ(request->consumedAttributes(), 0x42u);
  fuse_setattr_in expected{};
  expected.valid = 0x9, expected.size = 4096, expected.mode = 0100600;
  // Comparing every byte catches a write to any field that was not requested, which the separate
  // checks above would miss.
  EXPECT_EQ(0, std::memcmp(&in, &expected, sizeof in));
}

TEST(ToFUSE, EachAttributeGoesToItsFieldAndBit) {
  // Seconds and nanoseconds are both nonzero and different, so a swapped or skipped half is
  // noticed.
  const timespec t{1700000000, 123456789};
  auto expectTime = [&](std::int64_t seconds, std::int32_t nanoseconds) {
    EXPECT_EQ(seconds, t.tv_sec);
    EXPECT_EQ(nanoseconds, t.tv_nsec);
  };
  struct Case {
    const char* name;
    std::function<void(fskit::FSItemAttributes::Values&)> set;
    // Bits expected in the request's consumed mask; 0 marks an attribute that toFUSE does not
    // send.
    fskit::FSItemAttributeMask consumed;
    // Bits expected in the outgoing valid mask, not counting the file handle bit that the loop
    // puts in beforehand.
    std::uint32_t valid;
    std::function<void(const fuse_setattr_in&)> check;
  };
  const std::vector<Case> cases = {
      {"uid", [](auto& v) { v.setUID(501); }, 0x8, 0x2, [](auto& in) { EXPECT_EQ(in.uid, 501u); }},
      {"gid", [](auto& v) { v.setGID(20); }, 0x10, 0x4, [](auto& in) { EXPECT_EQ(in.gid, 20u); }},
      {"mode", [](auto& v) { v.setMode(0755); }, 0x2, 0x1, [](auto& in) { EXPECT_EQ(in.mode, 0755u); }},
      {"flags", [](auto& v) { v.setFlags(0x20); }, 0x20, 0x80000000u, [](auto& in) { EXPECT_EQ(in.flags, 0x20u); }},
      {"size", [](auto& v) { v.setSize(1u << 20); }, 0x40, 0x8, [](auto& in) { EXPECT_EQ(in.size, 1u << 20); }},
      {"access", [&](auto& v) { v.setAccessTime(t); }, 0x400, 0x10,
       [&](auto& in) { expectTime(in.atime, in.atimensec); }},
      {"change", [&](auto& v) { v.setChangeTime(t); }, 0x1000, 0x20000000,
       [&](auto& in) {
         expectTime(in.chgtime, in.chgtimensec);
         EXPECT_EQ(in.unused2, 0u); // not the ctime slot
       }},
      {"modify", [&](auto& v) { v.setModifyTime(t); }, 0x800, 0x20,
       [&](auto& in) { expectTime(in.mtime, in.mtimensec); }},
      {"birth", [&](auto& v) { v.setBirthTime(t); }, 0x2000, 0x10000000,
       [&](auto& in) { expectTime(in.crtime, in.crtimensec); }},
      {"backup", [&](auto& v) { v.setBackupTime(t); }, 0x4000, 0x40000000,
       [&](auto& in) { expectTime(in.bkuptime, in.bkuptimensec); }},
      {"negative seconds", [](auto& v) { v.setAccessTime({-5, 1}); }, 0x400, 0x10,
       [](auto& in) { EXPECT_EQ(in.atime, -5); }},
      {"type only", [](auto& v) { v.setType(FSItemType::file); }, 0, 0, [](auto&) {}},
      {"link count only", [](auto& v) { v.setLinkCount(2); }, 0, 0, [](auto&) {}},
      {"file and parent identifiers, added time",
       [&](auto& v) {
         v.setFileID(9);
         v.setParentID(2);
         v.setAllocSize(8);
         v.setAddedTime(t);
       },
       0, 0, [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = requestWith(c.set);
    // What the caller put in for an open item stays.
    fuse_setattr_in in{};
    // toFUSE has to add its bits to valid rather than assign them. For uid the result is 0x2
    // together with FATTR_FH, and the handle itself stays 0xABCD.
    in.fh = 0xABCD;
    in.valid = FATTR_FH;
    toFUSE(*request, in);
    EXPECT_EQ(request->consumedAttributes(), c.consumed);
    EXPECT_EQ(in.valid, c.valid | FATTR_FH);
    EXPECT_EQ(in.fh, 0xABCDu);
    EXPECT_EQ(in.lock_owner, 0u);
    c.check(in);
    // When nothing is consumed, the structure must still equal the caller's input byte for byte.
    if (c.consumed == 0) {
      fuse_setattr_in untouched{};
      untouched.fh = 0xABCD;
      untouched.valid = FATTR_FH;
      EXPECT_EQ(0, std::memcmp(&in, &untouched, sizeof in));
    }
  }
}

// Directory entries carry the type as a small number, the mode's type bits shifted down by 12:
// 0040000 becomes 4 and 0100000 becomes 8. The whole value has to match, so 0x10004 is unknown
// even though its low bits read 4.
TEST(ItemTypeFromFUSE, DirectoryEntryTypes) {
  const std::vector<std::pair<std::uint32_t, FSItemType>> cases = {
      {4, FSItemType::directory}, {8, FSItemType::file},         {10, FSItemType::symlink},
      {0, FSItemType::unknown},   {0x10004, FSItemType::unknown}, {1, FSItemType::fifo},
      {2, FSItemType::characterDevice}, {6, FSItemType::blockDevice}, {12, FSItemType::socket},
      {15, FSItemType::unknown},
  };
  for (auto [type, expected] : cases) EXPECT_EQ(itemTypeFromFUSE(type), expected) << type;
}

TEST(NamePart, NameBytesSharedThenOneZeroByte) {
  auto name = fskit::FSFileName::withString("abc");
  auto part = namePart(name);
  // Three name bytes plus the terminating zero.
  EXPECT_EQ(part.count(), 4);
  EXPECT_FALSE(part.isManaged());

  ZVChannel::Request request(1, 1, 0, 0, 0, namePart(name));
  auto bytes = request.data().bytes();
  // Stops the test before the subtraction below could point in front of the buffer.
  ASSERT_GE(bytes.size(), 4u);
  std::string tail(reinterpret_cast<const char*>(bytes.data()) + bytes.size() - 4, 4);
  EXPECT_EQ(tail, std::string("abc\0", 4));
  // The name's own bytes travel, not a copy of them.
  bool shared = false;
  for (const auto& region : request.data().regions()) shared |= region->bytes().data() == name->data().data();
  EXPECT_TRUE(shared);

  // An empty name still sends its terminator. Bytes that are not valid UTF-8 are passed on as they
  // are, 2 + 1 = 3; substituting replacement characters would change the count.
  EXPECT_EQ(namePart(fskit::FSFileName::withString("")).count(), 1);
  std::string invalid("\xFF\xFE", 2);
  EXPECT_EQ(namePart(fskit::FSFileName::withString(invalid)).count(), 3);
  // Both calls must return the same object, so the terminator is shared between requests.
  EXPECT_EQ(nullByte(), nullByte());
  ASSERT_EQ(nullByte()->count(), 1);
  EXPECT_EQ(nullByte()->bytes()[0], std::byte{0});
}

} // namespace
} // namespace ZVFSModule
