// The bounded reader every handler takes its records and names from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RequestBody.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3::test {
namespace {

TEST(RequestBody, NamesMustEndInsideTheBody)
{
	const char data[] = {'a', 'b', '\0', 'c', 'd'};
	const RequestBody body(data, sizeof(data), nullptr);
	size_t next = 0;
	ASSERT_NE(body.name(0, &next), nullptr);
	EXPECT_EQ(std::string(body.name(0)), "ab");
	EXPECT_EQ(next, 3u);
	EXPECT_EQ(body.name(3), nullptr);  // "cd" has no NUL before the end
	EXPECT_EQ(body.name(5), nullptr);  // at the end
	EXPECT_EQ(body.name(99), nullptr); // beyond it
}

TEST(RequestBody, RecordsAndRunsMustFit)
{
	char data[20] = {};
	const fuse_batch_forget_in head{3, 0};
	std::memcpy(data, &head, sizeof(head));
	const RequestBody body(data, sizeof(data), nullptr);
	EXPECT_TRUE(body.record<fuse_batch_forget_in>().has_value());
	EXPECT_EQ(body.record<fuse_batch_forget_in>()->count, 3u);
	EXPECT_FALSE(body.record<fuse_write_in>().has_value());
	EXPECT_FALSE(body.record<uint64_t>(16).has_value());
	EXPECT_TRUE(body.record<uint32_t>(16).has_value());
	// three 16-byte pairs do not fit behind the 8-byte count
	EXPECT_EQ(body.bytes(sizeof(head), uint64_t{3} * sizeof(fuse_forget_one)), nullptr);
	EXPECT_NE(body.bytes(sizeof(head), 12), nullptr);
	EXPECT_EQ(body.bytes(8, SIZE_MAX), nullptr);
	EXPECT_EQ(body.bytes(SIZE_MAX, 1), nullptr);
	EXPECT_NE(body.bytes(20, 0), nullptr);
}

} // namespace
} // namespace orvelfs3::test
