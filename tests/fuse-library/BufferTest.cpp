// Copying between memory and descriptor buffers.
#include <climits>
#include <fcntl.h>

#include "SessionPeer.h"

namespace orvelfs3::test {
namespace {

// Exercises the size and copy functions on vectors of memory and descriptor buffers. Each test
// fills a source and a destination vector, runs fuse_buf_copy and checks the returned byte count,
// then the bytes or the idx and off position left behind. Temporary files and the descriptor -1
// supply the end-of-file and error cases.
TEST(BufferSize, SaturatesAtTheLargestValue)
{
	BufVec v(2);
	// Two halves of 2^63 add up to 2^64, which would wrap to 0 in 64 bits.
	v[0].size = 1ULL << 63;
	v[1].size = 1ULL << 63;
	EXPECT_EQ(fuse_buf_size(v.get()), UINT64_MAX);
	v[1].size = 5;
	EXPECT_EQ(fuse_buf_size(v.get()), (1ULL << 63) + 5);
}

TEST(BufferCopy, ZeroSizedBuffersAreSkipped)
{
	char src[4] = "abc", dst[4] = {};
	BufVec from(3), to(1);
	from.setMem(0, src, 0);
	from.setMem(1, src, 0);
	from.setMem(2, src, 0);
	to.setMem(0, dst, sizeof(dst));
	EXPECT_EQ(fuse_buf_copy(to.get(), from.get(), 0), 0);
	EXPECT_EQ(dst[0], '\0');
}

TEST(BufferCopy, StopsWhenTheDestinationRunsOut)
{
	char src[11] = "0123456789", a[4], b[4];
	BufVec from(1), to(2);
	from.setMem(0, src, 10);
	to.setMem(0, a, 4);
	to.setMem(1, b, 4);
	EXPECT_EQ(fuse_buf_copy(to.get(), from.get(), 0), 8);
	EXPECT_EQ(std::string(a, 4), "0123");
	EXPECT_EQ(std::string(b, 4), "4567");
	// Eight of the ten source bytes fit, so the position stays inside buffer 0 with two bytes
	// unread.
	EXPECT_EQ(from.get()->idx, 0u);
	EXPECT_EQ(from.get()->off, 8u);
}

TEST(BufferCopy, SameVectorCopiesNothing)
{
	char mem[6] = "hello";
	BufVec v(1);
	v.setMem(0, mem, 5);
	// The full size is reported although the position does not advance.
	EXPECT_EQ(fuse_buf_copy(v.get(), v.get(), 0), 5);
	EXPECT_EQ(v.get()->off, 0u);
	EXPECT_EQ(std::string(mem), "hello");
}

TEST(BufferCopy, DescriptorAtEndOfFileYieldsNothing)
{
	FILE *file = tmpfile();
	ASSERT_NE(file, nullptr);
	char dst[8];
	BufVec from(1), to(1);
	from[0].flags = FUSE_BUF_IS_FD;
	from[0].fd = fileno(file);
	from[0].size = 8;
	to.setMem(0, dst, sizeof(dst));
	EXPECT_EQ(fuse_buf_copy(to.get(), from.get(), 0), 0);
	fclose(file);
}

TEST(BufferCopy, AReadErrorIsReportedOnlyWhenNothingWasCopied)
{
	char head[100] = {}, dst[200];
	BufVec failing(1), to(1);
	failing[0].flags = FUSE_BUF_IS_FD;
	failing[0].fd = -1;
	failing[0].size = 50;
	to.setMem(0, dst, sizeof(dst));
	EXPECT_EQ(fuse_buf_copy(to.get(), failing.get(), 0), -EBADF);

	// The 200-byte destination still has room after the first 100 bytes, so the copy does reach
	// the bad descriptor; its error gives way to the count.
	BufVec afterData(2), to2(1);
	afterData.setMem(0, head, sizeof(head));
	afterData[1].flags = FUSE_BUF_IS_FD;
	afterData[1].fd = -1;
	afterData[1].size = 50;
	to2.setMem(0, dst, sizeof(dst));
	EXPECT_EQ(fuse_buf_copy(to2.get(), afterData.get(), 0), 100);
}

TEST(BufferCopy, SeekingAndRetryingDescriptors)
{
	FILE *in = tmpfile();
	FILE *out = tmpfile();
	ASSERT_NE(in, nullptr);
	ASSERT_NE(out, nullptr);
	std::string data(10000, 'q');
	// The pattern repeats every 26 bytes, so a chunk displaced by 4096 bytes would show: 4096
	// leaves 14 modulo 26.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<char>('a' + i % 26);
	ASSERT_EQ(pwrite(fileno(in), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

	// descriptor to descriptor goes through a small bounce buffer
	BufVec from(1), to(1);
	from[0].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY;
	from[0].fd = fileno(in);
	// Unequal offsets, 100 in and 7 out, reveal a swap of the two positions.
	from[0].pos = 100;
	from[0].size = 9000;
	to[0].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY;
	to[0].fd = fileno(out);
	to[0].pos = 7;
	to[0].size = 9000;
	EXPECT_EQ(fuse_buf_copy(to.get(), from.get(), 0), 9000);
	std::string copied(9000, '\0');
	ASSERT_EQ(pread(fileno(out), copied.data(), copied.size(), 7), 9000);
	EXPECT_EQ(copied, data.substr(100, 9000));
	fclose(in);
	fclose(out);
}

TEST(BufferCopy, OverlappingMemoryIsMovedSafely)
{
	char mem[11] = "0123456789";
	BufVec from(1), to(1);
	from.setMem(0, mem, 8);
	// The destination starts two bytes into the source; a plain forward byte copy would reread its
	// own output and give 0101010101.
	to.setMem(0, mem + 2, 8);
	EXPECT_EQ(fuse_buf_copy(to.get(), from.get(), 0), 8);
	EXPECT_EQ(std::string(mem, 10), "0101234567");
}

} // namespace
} // namespace orvelfs3::test
