// The module's channel talking to the example file system through the
// library's multi-threaded loop: the records each side writes are the ones
// the other reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstring>
#include <set>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FsChannel.h"

namespace orvelfs3::test {
namespace {

using namespace ZVChannel;

// 1 MiB is the size of each write and read below, and so also the least max_write the file system
// must offer for the write loop.
constexpr uint32_t kChunk = 1u << 20;

// Each test runs on a fresh fixture, and so on its own FsChannel: nodes and names made in one test
// do not exist in the other. The protected base lets the test bodies call init, process, errorOf
// and lookup directly.
class CrossCheck : public testing::Test, protected FsChannel {
protected:
	CrossCheck() : FsChannel(MEMFS_PATH) {}
};

TEST_F(CrossCheck, TheModulesRequestsAgainstTheExampleFileSystem)
{
	// INIT as the module sends it
	const Bytes initReply = init();
	// A wrong length stops the test before the bytes are taken for a record.
	ASSERT_EQ(initReply.size(), 24u);
	const auto initOut = recordOf<fuse_init_out>(initReply);
	EXPECT_EQ(initOut.major, 7u);
	EXPECT_GE(initOut.max_write, kChunk);
	// memfs neither renames volumes nor ignores case
	EXPECT_EQ(initOut.flags & (INIT_VOLUME_RENAME | INIT_CASE_INSENSITIVE), 0u);

	EXPECT_EQ(errorOf(FUSE_LOOKUP, FUSE_ROOT_ID, {namePart("missing")}), ENOENT);
	const auto rootAttr = recordOf<fuse_attr_out>(process(FUSE_GETATTR, FUSE_ROOT_ID, {recordPart(fuse_getattr_in{})}));
	EXPECT_TRUE(S_ISDIR(rootAttr.attr.mode));

	const auto dir = recordOf<fuse_entry_out>(
		process(FUSE_MKDIR, FUSE_ROOT_ID, {recordPart(fuse_mkdir_in{0755, 022}), namePart("d")}));
	EXPECT_TRUE(S_ISDIR(dir.attr.mode));
	EXPECT_EQ(lookup(FUSE_ROOT_ID, "d").nodeid, dir.nodeid);

	// A CREATE reply carries two records back to back, the entry and then the open file. Hence the
	// check on the summed size and the copy from behind the first record, which yields the handle
	// for the writes and reads.
	const Bytes created = process(FUSE_CREATE, dir.nodeid,
				      {recordPart(fuse_create_in{O_RDWR | O_CREAT, S_IFREG | 0644, 022, 0}), namePart("a")});
	ASSERT_EQ(created.size(), sizeof(fuse_entry_out) + sizeof(fuse_open_out));
	const auto file = recordOf<fuse_entry_out>(created);
	fuse_open_out open{};
	std::memcpy(&open, created.data() + sizeof(fuse_entry_out), sizeof(open));
	EXPECT_TRUE(S_ISREG(file.attr.mode));

	// 3 MiB written and read back in 1 MiB chunks
	std::vector<char> data(3 * kChunk);
	// i * 7 alone repeats every 256 bytes, so every 4096-byte page would look alike. Adding i /
	// 4096 shifts each page by one: byte 0 is 0, byte 4096 is 28673 & 0xFF = 1. A page landing
	// elsewhere within its chunk is thus noticed.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
	for (uint32_t chunk = 0; chunk < 3; chunk++) {
		fuse_write_in in{};
		in.fh = open.fh;
		// The same offset addresses the file and the buffer: chunk 2 starts at 2097152 in both.
		in.offset = static_cast<uint64_t>(chunk) * kChunk;
		in.size = kChunk;
		const auto out = recordOf<fuse_write_out>(
			process(FUSE_WRITE, file.nodeid, {recordPart(in), bytesPart(data.data() + in.offset, kChunk)}));
		EXPECT_EQ(out.size, kChunk);
	}
	for (uint32_t chunk = 0; chunk < 3; chunk++) {
		fuse_read_in in{};
		in.fh = open.fh;
		in.offset = static_cast<uint64_t>(chunk) * kChunk;
		in.size = kChunk;
		const Bytes got = process(FUSE_READ, file.nodeid, {recordPart(in)});
		// An assertion, since memcmp reads kChunk bytes from the reply and must not run on a
		// shorter one.
		ASSERT_EQ(got.size(), kChunk);
		EXPECT_EQ(std::memcmp(got.data(), data.data() + in.offset, kChunk), 0) << "chunk " << chunk;
	}
	const auto fileAttr = recordOf<fuse_attr_out>(process(FUSE_GETATTR, file.nodeid, {recordPart(fuse_getattr_in{})}));
	EXPECT_EQ(fileAttr.attr.size, data.size());

	// the module's 16-byte RENAME record
	EXPECT_EQ(errorOf(FUSE_RENAME, dir.nodeid,
			  {recordPart(fuse_rename_in{dir.nodeid, 0, 0}), namePart("a"), namePart("bc")}),
		  0);
	// A rename moves the name only: the node keeps its id, so later requests go on using
	// file.nodeid.
	EXPECT_EQ(lookup(dir.nodeid, "bc").nodeid, file.nodeid);
	EXPECT_EQ(errorOf(FUSE_LOOKUP, dir.nodeid, {namePart("a")}), ENOENT);
	// flags arrive: the name is taken
	EXPECT_EQ(errorOf(FUSE_CREATE, dir.nodeid,
			  {recordPart(fuse_create_in{O_RDWR | O_CREAT, S_IFREG | 0644, 022, 0}), namePart("x")}),
		  0);
	// With the flag lost on the way, "x" would replace "bc" and the answer would be 0.
	EXPECT_EQ(errorOf(FUSE_RENAME, dir.nodeid,
			  {recordPart(fuse_rename_in{dir.nodeid, RENAME_NOREPLACE, 0}), namePart("x"), namePart("bc")}),
		  EEXIST);

	// extended attributes in the module's 16-byte records
	const std::string value("blue\0green", 10);
	// The value's explicit length of 10 covers four letters, a zero byte and five letters, so a
	// side that stopped at the zero would report 4 bytes below. XATTR_CREATE succeeds because the
	// name is not set yet.
	EXPECT_EQ(errorOf(FUSE_SETXATTR, file.nodeid,
			  {recordPart(fuse_setxattr_in{static_cast<uint32_t>(value.size()), XATTR_CREATE, 0, 0}),
			   namePart("user.color"), bytesPart(value.data(), value.size())}),
		  0);
	// A size of 0 asks only for the value's length, which comes back in a record. A size above 0,
	// as in the next request, brings the bare bytes without a record.
	const auto sized = recordOf<fuse_getxattr_out>(
		process(FUSE_GETXATTR, file.nodeid, {recordPart(fuse_getxattr_in{0, 0, 0, 0}), namePart("user.color")}));
	EXPECT_EQ(sized.size, value.size());
	const Bytes read = process(FUSE_GETXATTR, file.nodeid,
				   {recordPart(fuse_getxattr_in{64, 0, 0, 0}), namePart("user.color")});
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(read.data()), read.size()), value);
	// Each name in the list ends with a zero byte, so "user.color" takes 10 + 1 = 11 bytes, and
	// the expected string needs its length spelled out to keep that zero.
	const Bytes names = process(FUSE_LISTXATTR, file.nodeid, {recordPart(fuse_getxattr_in{64, 0, 0, 0})});
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(names.data()), names.size()), std::string("user.color\0", 11));

	// directory listing
	const auto dirOpen = recordOf<fuse_open_out>(process(FUSE_OPENDIR, dir.nodeid, {recordPart(fuse_open_in{O_RDONLY, 0})}));
	fuse_read_in readdir{};
	readdir.fh = dirOpen.fh;
	readdir.size = 4096;
	const Bytes listing = process(FUSE_READDIR, dir.nodeid, {recordPart(readdir)});
	std::set<std::string> listed;
	// Entries follow each other as a fixed header, the name and padding up to a multiple of 8.
	// With a 24-byte header, "bc" ends at 26 and the next entry starts at 32. The four short
	// entries expected here fit well into one 4096-byte reply, so no second READDIR is sent.
	for (size_t at = 0; at + sizeof(fuse_dirent) <= listing.size();) {
		fuse_dirent entry;
		std::memcpy(&entry, listing.data() + at, sizeof(entry));
		// Checked before the name is read, as namelen comes from the reply and could point past
		// its end. The name has no closing zero, so its length is passed along.
		ASSERT_LE(at + FUSE_DIRENT_SIZE(entry.namelen), listing.size());
		listed.emplace(reinterpret_cast<const char *>(listing.data() + at + FUSE_NAME_OFFSET), entry.namelen);
		at += FUSE_DIRENT_SIZE(entry.namelen);
	}
	// A set, because the order of the entries is not part of the check. "x" is still there since
	// its refused rename changed nothing.
	EXPECT_EQ(listed, (std::set<std::string>{".", "..", "bc", "x"}));
	EXPECT_EQ(errorOf(FUSE_RELEASEDIR, dir.nodeid, {recordPart(fuse_release_in{dirOpen.fh, 0, 0, 0})}), 0);
	// The file's handle is closed before the unlink, so no open file keeps the node alive when the
	// FORGET arrives.
	EXPECT_EQ(errorOf(FUSE_RELEASE, file.nodeid, {recordPart(fuse_release_in{open.fh, O_RDWR, 0, 0})}), 0);

	EXPECT_EQ(errorOf(FUSE_UNLINK, dir.nodeid, {namePart("bc")}), 0);
	EXPECT_EQ(errorOf(FUSE_LOOKUP, dir.nodeid, {namePart("bc")}), ENOENT);
	auto forget = [&]() -> concurrency::Task<void> {
		// Goes out through send, not process, which would wait for a reply that a FORGET never
		// gets.
		co_await channel().send(Request(FUSE_FORGET, file.nodeid, 0, 0, 0, recordPart(fuse_forget_in{3})));
	};
	concurrency::blockOn(forget);
	// the forgotten, unlinked node is gone once its FORGET is handled: it has no answer, and
	// another of the loop's workers may take the next request first
	int afterForget = 0;
	// At most 1000 tries 10 ms apart, so about ten seconds of waiting. If the node never goes,
	// afterForget stays 0 and the check after the loop fails.
	for (int attempt = 0; attempt < 1000; attempt++) {
		afterForget = errorOf(FUSE_GETATTR, file.nodeid, {recordPart(fuse_getattr_in{})});
		if (afterForget != 0)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(afterForget, ENOENT);

	auto destroy = [&]() -> concurrency::Task<void> { co_await channel().process(Request::destroy()); };
	concurrency::blockOn(destroy);
	// the file system's loop ends with the connection
	const auto status = finish();
	// The status is a raw wait status: it must be present before it is read, and WEXITSTATUS means
	// something only after a normal exit.
	ASSERT_TRUE(status.has_value());
	EXPECT_TRUE(WIFEXITED(*status));
	EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The example's own rules: links, truncation and what a directory refuses.
TEST_F(CrossCheck, ExampleFileSystemRules)
{
	// INIT has to come before any other request. Its reply is not looked at here.
	init();
	const auto dir = recordOf<fuse_entry_out>(
		process(FUSE_MKDIR, FUSE_ROOT_ID, {recordPart(fuse_mkdir_in{0755, 0}), namePart("d")}));
	const auto sub = recordOf<fuse_entry_out>(
		process(FUSE_MKDIR, dir.nodeid, {recordPart(fuse_mkdir_in{0755, 0}), namePart("sub")}));

	// The body holds the new name first and the link's target second. READLINK gives the target
	// back as text without a closing zero, hence the string built from the reply's size.
	const auto link = recordOf<fuse_entry_out>(
		process(FUSE_SYMLINK, FUSE_ROOT_ID, {namePart("l"), namePart("d/sub")}));
	EXPECT_TRUE(S_ISLNK(link.attr.mode));
	const Bytes target = process(FUSE_READLINK, link.nodeid, {});
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(target.data()), target.size()), "d/sub");

	// a directory cannot move below itself, nor go while it holds names
	EXPECT_EQ(errorOf(FUSE_RENAME, FUSE_ROOT_ID,
			  {recordPart(fuse_rename_in{sub.nodeid, 0, 0}), namePart("d"), namePart("x")}),
		  EINVAL);
	EXPECT_EQ(errorOf(FUSE_RMDIR, FUSE_ROOT_ID, {namePart("d")}), ENOTEMPTY);
	EXPECT_EQ(errorOf(FUSE_UNLINK, FUSE_ROOT_ID, {namePart("d")}), EISDIR);
	// EEXIST also shows that the refused RENAME, RMDIR and UNLINK left "d" in place.
	EXPECT_EQ(errorOf(FUSE_MKDIR, FUSE_ROOT_ID, {recordPart(fuse_mkdir_in{0755, 0}), namePart("d")}), EEXIST);

	// truncation through SETATTR, then a read past the end
	const Bytes created = process(FUSE_CREATE, sub.nodeid,
				      {recordPart(fuse_create_in{O_RDWR | O_CREAT, S_IFREG | 0600, 0, 0}), namePart("f")});
	const auto file = recordOf<fuse_entry_out>(created);
	// The handle and offset stay 0: the write starts at the front, and the node id names the file.
	fuse_write_in write{};
	write.size = 10;
	process(FUSE_WRITE, file.nodeid, {recordPart(write), bytesPart("0123456789", 10)});
	fuse_setattr_in truncate{};
	// Only the size is marked as valid, so the zeros in the record's other fields, such as the
	// mode, are not taken as new values.
	truncate.valid = FATTR_SIZE;
	truncate.size = 4;
	const auto attr = recordOf<fuse_attr_out>(process(FUSE_SETATTR, file.nodeid, {recordPart(truncate)}));
	EXPECT_EQ(attr.attr.size, 4u);
	fuse_read_in read{};
	// 100 bytes asked of a 4-byte file give a short reply of 4. From offset 50, past the end, the
	// reply is empty and not an error.
	read.size = 100;
	const Bytes got = process(FUSE_READ, file.nodeid, {recordPart(read)});
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.data()), got.size()), "0123");
	read.offset = 50;
	EXPECT_TRUE(process(FUSE_READ, file.nodeid, {recordPart(read)}).empty());

	// xattr rules: a create that exists, a replace that does not, a buffer too small
	const std::string v = "value";
	// The order of these requests matters: the replace needs the name unset, the plain set then
	// makes it, and only after that can XATTR_CREATE fail.
	EXPECT_EQ(errorOf(FUSE_SETXATTR, file.nodeid,
			  {recordPart(fuse_setxattr_in{5, XATTR_REPLACE, 0, 0}), namePart("user.a"), bytesPart(v.data(), 5)}),
		  ENODATA);
	EXPECT_EQ(errorOf(FUSE_SETXATTR, file.nodeid,
			  {recordPart(fuse_setxattr_in{5, 0, 0, 0}), namePart("user.a"), bytesPart(v.data(), 5)}),
		  0);
	EXPECT_EQ(errorOf(FUSE_SETXATTR, file.nodeid,
			  {recordPart(fuse_setxattr_in{5, XATTR_CREATE, 0, 0}), namePart("user.a"), bytesPart(v.data(), 5)}),
		  EEXIST);
	// Two bytes of room for a 5-byte value bring an error, not a shortened value.
	EXPECT_EQ(errorOf(FUSE_GETXATTR, file.nodeid, {recordPart(fuse_getxattr_in{2, 0, 0, 0}), namePart("user.a")}),
		  ERANGE);
	EXPECT_EQ(errorOf(FUSE_REMOVEXATTR, file.nodeid, {namePart("user.a")}), 0);
	EXPECT_EQ(errorOf(FUSE_GETXATTR, file.nodeid, {recordPart(fuse_getxattr_in{64, 0, 0, 0}), namePart("user.a")}),
		  ENODATA);
}

} // namespace
} // namespace orvelfs3::test
