/*
 * Checks the bytes that requests put on the wire and the way reply and notification bodies are
 * read back. Expected images are built by hand, field by field, and compared with a request's
 * regions joined together, so a change in layout, length or part order shows up as a byte
 * difference. Identifiers come from a counter shared by the whole process, so tests take them from
 * the request at hand or compare neighbours. The reading tests use bodies with known bytes and
 * follow the consumed count through successes, exceptions and a reset.
 */
#include "ZVChannel/ConsumableError.h"
#include "ZVChannel/Notification.h"
#include "ZVChannel/Reply.h"
#include "ZVChannel/Request.h"
#include "ZVChannel/fuse_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace ZVChannel;
using Bytes = std::vector<std::byte>;

// Little-endian byte builders for the expected wire images.
void put32(Bytes& out, std::uint32_t v) {
  // Shifting gives the same image on any host: 56 becomes 38 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((v >> (8 * i)) & 0xFF));
}
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(std::byte((v >> (8 * i)) & 0xFF));
}
void putText(Bytes& out, std::string_view text) {
  for (char c : text) out.push_back(std::byte(static_cast<unsigned char>(c)));
  out.push_back(std::byte{0});
}
// The 40 bytes that open a request: 4 + 4 + 8 + 8, then four zero words. `len` counts the whole
// message, header included, and must already allow for what the caller appends afterwards.
Bytes header(std::uint32_t len, std::uint32_t opcode, std::uint64_t unique, std::uint64_t node) {
  Bytes out;
  put32(out, len);
  put32(out, opcode);
  put64(out, unique);
  put64(out, node);
  for (int i = 0; i < 4; ++i) put32(out, 0); // uid, gid, pid, padding
  return out;
}

// A name as the module sends it: its bytes, then a one-byte zero region.
Request::Part name(std::string_view text) {
  // The explicit length 1 keeps the zero byte; a view made from the literal alone would stop at it
  // and be empty.
  static const auto nul = DiscontiguousData::Buffer::copying(std::string_view("\0", 1));
  return Request::Part::unmanaged(DiscontiguousData{DiscontiguousData::Buffer::copying(text), nul});
}

TEST(Request, ExactBytesOfExampleRequests) {
  Request lookup(FUSE_LOOKUP, 1, 0, 0, 0, name("a"));
  // 42 is the 40-byte header plus "a" and its NUL.
  Bytes expected = header(42, 1, lookup.unique(), 1);
  putText(expected, "a");
  EXPECT_EQ(lookup.data().bytes(), expected);

  Request init(FUSE_INIT, 0, 0, 0, 0, Request::Part::managed<fuse_init_in>([](fuse_init_in& in) {
                 in.major = FUSE_KERNEL_VERSION;
                 in.minor = FUSE_MODULE_MINOR_VERSION;
                 in.max_readahead = FUSE_MODULE_MAX_READAHEAD;
                 in.flags = FUSE_MODULE_INIT_FLAGS;
               }));
  expected = header(56, 26, init.unique(), 0);
  put32(expected, 7);
  put32(expected, 19);
  put32(expected, 0x01000000);
  put32(expected, 0x67800000);
  EXPECT_EQ(init.data().bytes(), expected);
  EXPECT_EQ(init.data().regions().size(), 1u);

  Request rename(FUSE_RENAME, 5, 0, 0, 0,
                 Request::Part::managed<fuse_rename_in>([](fuse_rename_in& in) {
                   in.newdir = 9;
                   in.flags = 4;
                 }),
                 name("a"), name("bc"));
  // 40 for the header, 16 for the record, 2 for "a" and 3 for "bc" make 61.
  expected = header(61, 12, rename.unique(), 5);
  put64(expected, 9);
  put32(expected, 4);
  // The record's last four bytes are not set by the initializer above and must still go out as
  // zeros.
  put32(expected, 0);
  putText(expected, "a");
  putText(expected, "bc");
  EXPECT_EQ(rename.data().bytes(), expected);

  Request destroy = Request::destroy();
  Request statfs = Request::statfs();
  Request statfs2 = Request::statfs();
  EXPECT_EQ(destroy.data().bytes(), header(40, 38, destroy.unique(), 1));
  EXPECT_EQ(statfs.data().bytes(), header(40, 17, statfs.unique(), 1));
  // Consecutive numbers hold only because no other thread makes requests during this test.
  EXPECT_EQ(statfs2.unique(), statfs.unique() + 1);
  EXPECT_EQ(statfs.unique(), destroy.unique() + 1);
}

TEST(Request, RunsOfManagedPartsShareOneBuffer) {
  Request request(FUSE_WRITE, 3, 0, 0, 0,
                  Request::Part::managed(16, [](std::span<std::byte> b) { b[0] = std::byte{0xAB}; }),
                  Request::Part::unmanaged(DiscontiguousData::Buffer::copying("12345")),
                  Request::Part::managed(1));
  // The header and the managed part behind it form one region of 40 + 16 = 56 bytes. The unmanaged
  // part keeps its own region and so ends the run, which puts the last managed byte in a third: 56
  // + 5 + 1 = 62.
  const auto& regions = request.data().regions();
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0]->count(), 56);
  EXPECT_EQ(regions[1]->count(), 5);
  EXPECT_EQ(regions[2]->count(), 1);
  EXPECT_EQ(request.data().read<fuse_in_header>(0).len, 62u);
  EXPECT_EQ(regions[0]->bytes()[40], std::byte{0xAB});
  // This part has no initializer, so its byte must read as zero.
  EXPECT_EQ(regions[2]->bytes()[0], std::byte{0});

  Request bare(FUSE_READLINK, 2, 0, 0, 0);
  ASSERT_EQ(bare.data().regions().size(), 1u);
  EXPECT_EQ(bare.data().read<fuse_in_header>(0).len, 40u);
}

TEST(RequestUnique, StartsAtOneAndSkipsZeroAfterWrapping) {
  Request::Unique fresh;
  EXPECT_EQ(fresh.next(), 1u);
  EXPECT_EQ(fresh.next(), 2u);
  // Starting at the largest value makes the next step overflow to 0. That number must be skipped
  // because FUSE marks notifications with a unique of 0.
  Request::Unique late(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(late.next(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(late.next(), 1u);
}

TEST(RequestUnique, ConcurrentRequestsGetDistinctIdentifiers) {
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(Request::statfs().unique());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : seen) all.insert(ids.begin(), ids.end());
  // A duplicate would collapse in the set and leave fewer than 2000 entries.
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(all.count(0), 0u);
}

// Each body byte holds the low 8 bits of its own offset, so a value read back tells where it was
// read from.
Reply replyOf(std::size_t bodySize) {
  Bytes body(bodySize);
  for (std::size_t i = 0; i < bodySize; ++i) body[i] = std::byte(i & 0xFF);
  return Reply(7, DiscontiguousData{DiscontiguousData::Buffer::adopting(std::move(body))});
}

TEST(ConsumableMessage, ReadsRecordsAndRefusesMissingBytes) {
  Reply reply = replyOf(144);
  EXPECT_EQ(reply.count(), 144);
  fuse_entry_out entry = reply.consume<fuse_entry_out>();
  EXPECT_EQ(entry.nodeid, 0x0706050403020100ull);
  EXPECT_EQ(reply.unconsumedCount(), 0);
  EXPECT_THROW(reply.consumePart(1), ConsumableError);
  EXPECT_THROW(reply.consumePart<std::uint8_t>([](std::uint8_t) {}), ConsumableError);
  // Going back to the start makes the same bytes readable again, even after refused reads.
  reply.reset();
  EXPECT_EQ(reply.consume<fuse_entry_out>().nodeid, entry.nodeid);
}

TEST(ConsumableMessage, PartsAdvanceOnlyWhenTheBodyReturns) {
  Reply reply = replyOf(20);
  auto first = reply.consumePart<std::uint32_t>([](const std::uint32_t& v) { return v; });
  EXPECT_EQ(first, 0x03020100u);
  EXPECT_EQ(reply.consumedCount(), 4);

  // The body's own exception reaches the caller and the count stays at 4, so the same bytes can be
  // read again.
  EXPECT_THROW(reply.consumePart(4, [](std::span<const std::byte>) { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(reply.consumedCount(), 4);
  // 20 - 4 leaves 16 bytes, so 17 is one too many.
  EXPECT_THROW(reply.consumePart(17, [](std::span<const std::byte>) {}), ConsumableError);
  EXPECT_EQ(reply.consumedCount(), 4);

  // Adding 1 shows that the body really ran with an empty span.
  std::size_t empty = reply.consumePart(0, [](std::span<const std::byte> b) { return b.size() + 1; });
  EXPECT_EQ(empty, 1u);
  // Without a body the bytes are just skipped: 4 + 2 = 6, so the rest starts at the byte with
  // value 6 and is 14 long.
  reply.consumePart(2);
  std::size_t rest = reply.consume([](std::span<const std::byte> b) {
    EXPECT_EQ(b[0], std::byte{6});
    return b.size();
  });
  EXPECT_EQ(rest, 14u);

  // A count beyond the 20 bytes leaves nothing to read, not a negative remainder.
  reply.setConsumedCount(50);
  EXPECT_EQ(reply.unconsumedCount(), 0);
  EXPECT_EQ(reply.consume([](std::span<const std::byte> b) { return b.size(); }), 0u);
}

TEST(ConsumableMessage, NotificationKeepsItsCodeAndBody) {
  Notification notification(FUSE_NOTIFY_INVAL_INODE, DiscontiguousData{DiscontiguousData::Buffer::copying("xyz")});
  EXPECT_EQ(notification.type(), 2u);
  EXPECT_EQ(notification.count(), 3);
  EXPECT_EQ(notification.consumePart<char>([](char c) { return c; }), 'x');
}

} // namespace

namespace {

TEST(RequestDeathTest, ALengthBeyond32BitsIsFatal) {
  // The region is never read: the length is refused before anything is built.
  static const std::byte anchor{};
  // 2^32 is the smallest size that a 32-bit length cannot hold, even before the header is added.
  auto huge = ZVChannel::DiscontiguousData::wrapping(&anchor, std::size_t{1} << 32, nullptr);
  EXPECT_DEATH(ZVChannel::Request(FUSE_WRITE, 1, 0, 0, 0, ZVChannel::Request::Part::unmanaged(huge)),
               "2\\^32");
}

} // namespace
