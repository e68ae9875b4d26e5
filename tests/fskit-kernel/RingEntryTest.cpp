/*
 * Plays the kernel's side of a ring entry and checks how RingEntry takes a request and gives back
 * its answer. The path of a round is place, begin, answer, and then returned before the next
 * request is placed. Request and answer share the same header and payload buffers, so the tests
 * read the outcome from where the request lay. A counting committer stands in for the ring and
 * shows when, and how often, the entry would go back.
 */
#include "RingEntry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fskit::kernel {
namespace {

// Reports success without submitting anything, so commits tells exactly how often the entry asked
// to be handed over.
struct CountingCommitter final : RingEntry::Committer {
  bool commit(RingEntry&) override {
    ++commits;
    return true;
  }
  int commits = 0;
};

// Places a request as the kernel does: header, fixed record, payload.
void place(RingEntry& entry, std::uint32_t opcode, std::size_t fixed, const std::string& payload,
           std::uint32_t len = 0) {
  fuse_in_header header{};
  // A len of 0 means the honest total: for the lookup below, the 40-byte header plus 16 fixed and
  // 5 payload bytes give 61. Another value is written as it is, which lets a test make the header
  // disagree with the payload.
  header.len = len ? len : static_cast<std::uint32_t>(sizeof header + fixed + payload.size());
  header.opcode = opcode;
  header.unique = 42;
  std::memcpy(entry.header().in_out, &header, sizeof header);
  // The whole record area is filled whatever `fixed` says, so a `fixed` larger than the area
  // affects only the announced length and writes nothing out of bounds.
  std::memset(entry.header().op_in, 'f', sizeof entry.header().op_in);
  // Copies no more than the buffer holds, while payload_sz below still announces the full size: 65
  // bytes for a 64-byte buffer arrive as 64 copied and 65 claimed.
  std::memcpy(entry.payload().data(), payload.data(), std::min(payload.size(), entry.payload().size()));
  fuse_uring_ent_in_out ring{};
  ring.commit_id = 42;
  ring.payload_sz = static_cast<std::uint32_t>(payload.size());
  std::memcpy(&entry.header().ring_ent_in_out, &ring, sizeof ring);
}

// The answer's header overwrites the request's in in_out, so this is meaningful only once an
// answer has been written; before that the bytes are still the request.
fuse_out_header answered(RingEntry& entry) {
  fuse_out_header out;
  std::memcpy(&out, entry.header().in_out, sizeof out);
  return out;
}

// The field serves both directions: place stores the request's size in it and the answer replaces
// that with its own.
std::uint32_t payloadSize(RingEntry& entry) { return entry.header().ring_ent_in_out.payload_sz; }

fuse_out_header outFor(std::uint64_t unique, int error = 0) {
  fuse_out_header out{};
  out.unique = unique;
  // FUSE carries errors as negative errno values, so callers pass EIO and the header gets -EIO.
  // The len stays 0 here, and answer fills it in.
  out.error = -error;
  return out;
}

TEST(RingEntryTest, ARequestIsReadAndItsAnswerCommittedOnce) {
  CountingCommitter committer;
  RingEntry entry(committer, 4096);
  // The explicit length of 5 keeps the NUL after the name, which a plain literal would drop.
  place(entry, FUSE_LOOKUP, 16, std::string("name\0", 5));
  auto request = entry.begin();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header.opcode, FUSE_LOOKUP);
  EXPECT_EQ(request->fixed.size(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request->variable.data()), request->variable.size()),
            std::string("name\0", 5));
  EXPECT_EQ(entry.commitId(), 42u);

  std::string first = "hello ", second = "world";
  // Two parts are gathered back to back into the payload: 6 + 5 bytes give 11, and the 16-byte out
  // header makes len 27.
  iovec parts[] = {{first.data(), first.size()}, {second.data(), second.size()}};
  ASSERT_TRUE(entry.answer(outFor(42), parts));
  EXPECT_EQ(committer.commits, 1);
  EXPECT_EQ(answered(entry).len, sizeof(fuse_out_header) + 11);
  EXPECT_EQ(answered(entry).unique, 42u);
  EXPECT_EQ(answered(entry).error, 0);
  EXPECT_EQ(payloadSize(entry), 11u);
  EXPECT_EQ(entry.header().ring_ent_in_out.commit_id, 42u);
  EXPECT_EQ(std::memcmp(entry.payload().data(), "hello world", 11), 0);

  // Never twice for one request: a late second answer is dropped.
  EXPECT_FALSE(entry.answer(outFor(42, EIO), {}));
  EXPECT_EQ(committer.commits, 1);
  EXPECT_EQ(answered(entry).error, 0);
  // Back with the kernel it holds no request to answer either.
  entry.returned();
  EXPECT_FALSE(entry.answer(outFor(42), {}));
  EXPECT_EQ(committer.commits, 1);
}

TEST(RingEntryTest, AnAnswerLargerThanThePayloadBufferIsAnError) {
  CountingCommitter committer;
  RingEntry entry(committer, 64);
  place(entry, FUSE_GETXATTR, 8, "");
  ASSERT_TRUE(entry.begin());
  // One byte more than the buffer takes. The answer is still accepted and committed, but as a bare
  // header with EIO, so the requester is not left waiting.
  std::string large(65, 'x');
  iovec part{large.data(), large.size()};
  ASSERT_TRUE(entry.answer(outFor(42), std::span(&part, 1)));
  EXPECT_EQ(committer.commits, 1);
  EXPECT_EQ(answered(entry).error, -EIO);
  EXPECT_EQ(answered(entry).len, sizeof(fuse_out_header));
  EXPECT_EQ(payloadSize(entry), 0u);
}

TEST(RingEntryTest, ARequestWhoseSizesDoNotAddUpIsRefused) {
  struct Case {
    const char* what;
    std::size_t fixed;
    std::string payload;
    std::uint32_t len; // 0: what the parts add up to
  };
  // The second case claims 42 bytes where header and payload make 44. The others exceed their area
  // by a single byte: 65 against a payload buffer of 64, and 129 for the fixed record.
  const Case cases[] = {
      {"payload beyond the buffer", 0, std::string(65, 'p'), 0},
      {"length shorter than the payload", 0, "abcd", sizeof(fuse_in_header) + 2},
      {"fixed record beyond op_in", 129, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingCommitter committer;
    RingEntry entry(committer, 64);
    place(entry, FUSE_WRITE, c.fixed, c.payload, c.len);
    EXPECT_FALSE(entry.begin());
    // Still answerable, so the entry goes back to the kernel.
    EXPECT_TRUE(entry.answer(outFor(42, EIO), {}));
    EXPECT_EQ(committer.commits, 1);
  }
}

TEST(RingEntryTest, AHeldPayloadIsNotOverwrittenUntilTheVolumeLetsGo) {
  CountingCommitter committer;
  RingEntry entry(committer, 4096);
  std::string data(100, 'd');
  place(entry, FUSE_WRITE, sizeof(fuse_write_in), data);
  ASSERT_TRUE(entry.begin());
  // Must precede the answer: the answer's payload goes into the very buffer the write data is
  // still being read from.
  entry.holdPayload();
  fuse_write_out written{};
  written.size = 100;
  iovec part{&written, sizeof written};
  ASSERT_TRUE(entry.answer(outFor(42), std::span(&part, 1)));
  // The answer was accepted but waits: nothing is committed and the buffer still holds the
  // request's data.
  EXPECT_EQ(committer.commits, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.payload().data()), 100), data);

  entry.releasePayload();
  EXPECT_EQ(committer.commits, 1);
  EXPECT_EQ(payloadSize(entry), sizeof written);
  fuse_write_out out;
  std::memcpy(&out, entry.payload().data(), sizeof out);
  EXPECT_EQ(out.size, 100u);

  // Let go before the answer: it is written and committed at once.
  entry.returned();
  place(entry, FUSE_WRITE, sizeof(fuse_write_in), data);
  ASSERT_TRUE(entry.begin());
  entry.holdPayload();
  entry.releasePayload();
  // The count runs on from the first round. Releasing with no answer pending commits nothing, so
  // it is still 1.
  EXPECT_EQ(committer.commits, 1);
  ASSERT_TRUE(entry.answer(outFor(42), std::span(&part, 1)));
  EXPECT_EQ(committer.commits, 2);
}

} // namespace
} // namespace fskit::kernel
