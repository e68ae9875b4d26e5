// Reply records, sizes by protocol minor, packers, data replies,
// notifications and complete writes.
#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <set>
#include <thread>

#include "Darwin.h"
#include "Request.h"
#include "SessionPeer.h"
#include "Session.h"

namespace orvelfs3::test {
namespace {

// Checks the bytes that the reply and notify calls put on the wire. ReplyTest makes a request by
// hand on a session whose other end is held by the test, calls one reply function and decodes what
// arrives with readReply(). The protocol minor is state of the session's connection and has to be
// set before the reply, because record sizes and the allowed notifications depend on it.
// StreamReply does the same over a byte stream, where a reply is found only through the length in
// its header. The later tests swap in write functions that stop short or fail, to check that a
// reply goes out whole or the session ends.
class ReplyTest : public testing::Test {
protected:
	explicit ReplyTest(const fuse_custom_io_ops *io = nullptr) : peer_(fuse_node_operations{}, nullptr, {}, nullptr, io)
	{
	}

	// A request of a peer that spoke protocol 7.minor.
	fuse_request *request(uint32_t minor, uint64_t unique = 11)
	{
		// Set by hand, as no INIT exchange takes place. It belongs to the connection and not to
		// the request, so it stays in force until the next change.
		peer_.session()->conn().proto_minor = minor;
		fuse_request *req = allocRequest(peer_.session(), nullptr);
		req->unique = unique;
		return req;
	}

	SessionPeer peer_;
};

// size counts the body alone, without the 16-byte header.
struct SizeCase {
	const char *name;
	uint32_t minor;
	size_t size;
	int (*reply)(fuse_req_t);
};

// The node is nonzero because a zero node can turn the reply into an error for an old peer, as
// ZeroInodeToAnOldPeerIsNoEntry shows.
int replyEntry(fuse_req_t req)
{
	fuse_entry_reply e{};
	e.ino = 2;
	return fuse_reply_entry(req, &e);
}

// The body is an entry record followed by a 16-byte open record: 136 + 16 = 152 for minor 8 and
// 144 + 16 = 160 for minor 19.
int replyCreate(fuse_req_t req)
{
	fuse_entry_reply e{};
	e.ino = 2;
	fuse_open_info fi{};
	return fuse_reply_create(req, &e, &fi);
}

// A 16-byte head precedes the attributes, which take 96 bytes at minor 8 and 104 at minor 19,
// giving 112 and 120. The same 8 bytes separate the two entry sizes.
int replyAttr(fuse_req_t req)
{
	struct stat st {};
	return fuse_reply_attr(req, &st, 1.0);
}

int replyStatfs(fuse_req_t req)
{
	struct statvfs st {};
	return fuse_reply_statfs(req, &st);
}

class ReplySize : public ReplyTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(ReplySize, FollowsThePeersMinor)
{
	const SizeCase &c = GetParam();
	EXPECT_EQ(c.reply(request(c.minor)), 0);
	Reply reply = peer_.readReply();
	EXPECT_EQ(reply.header.error, 0);
	EXPECT_EQ(reply.header.unique, 11u);
	EXPECT_EQ(reply.body.size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(
	Records, ReplySize,
	testing::Values(SizeCase{"Entry7_8", 8, 136, replyEntry}, SizeCase{"Entry7_19", 19, 144, replyEntry},
			SizeCase{"Create7_8", 8, 152, replyCreate}, SizeCase{"Create7_19", 19, 160, replyCreate},
			SizeCase{"Attr7_8", 8, 112, replyAttr}, SizeCase{"Attr7_19", 19, 120, replyAttr},
			SizeCase{"Statfs7_3", 3, 48, replyStatfs}, SizeCase{"Statfs7_19", 19, 80, replyStatfs}),
	[](const testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

// err is what the file system passes in, sent is the number expected in the header, where errors
// travel negated.
struct ErrCase {
	int err;
	int32_t sent;
	const char *logged; // null when nothing is logged
};

class ReplyErr : public ReplyTest, public testing::WithParamInterface<ErrCase> {};

TEST_P(ReplyErr, SendsOnlyValidErrorNumbers)
{
	// Has to exist before the reply call, so that a message logged during it is captured.
	LogCapture log;
	// The call returns 0 even for a bad number, since a reply with the substitute error still went
	// out.
	EXPECT_EQ(fuse_reply_err(request(19), GetParam().err), 0);
	Reply reply = peer_.readReply();
	EXPECT_EQ(reply.header.len, 16u);
	EXPECT_EQ(reply.header.error, GetParam().sent);
	if (GetParam().logged) {
		EXPECT_NE(log.lines().find(GetParam().logged), std::string::npos) << log.lines();
	} else {
		EXPECT_EQ(log.lines(), "");
	}
}

// 999 is the largest number passed through; 1000 and negative values become ERANGE. The message
// shows the value after negation, so 1000 is logged as -1000 and -5 as 5.
INSTANTIATE_TEST_SUITE_P(Values, ReplyErr,
			 testing::Values(ErrCase{0, 0, nullptr}, ErrCase{ENOENT, -ENOENT, nullptr},
					 ErrCase{999, -999, nullptr},
					 ErrCase{1000, -ERANGE, "fuse: bad error value: -1000\n"},
					 ErrCase{-5, -ERANGE, "fuse: bad error value: 5\n"}));

TEST_F(ReplyTest, EntryTimeoutsAndAttributes)
{
	fuse_entry_reply e{};
	e.ino = 7;
	e.generation = 3;
	// 1.5 seconds splits into 1 second and 500000000 nanoseconds, while a negative timeout becomes
	// zero in both parts.
	e.entry_timeout = 1.5;
	e.attr_timeout = -3.0;
	e.attr.st_ino = 7;
	e.attr.st_mode = S_IFREG | 0644;
	e.attr.st_nlink = 2;
	e.attr.st_size = 4096;
	e.attr.st_mtim = {100, 5};
	ASSERT_EQ(fuse_reply_entry(request(19), &e), 0);
	const auto out = peer_.readReply().as<fuse_entry_out>();
	EXPECT_EQ(out.nodeid, 7u);
	EXPECT_EQ(out.generation, 3u);
	EXPECT_EQ(out.entry_valid, 1u);
	EXPECT_EQ(out.entry_valid_nsec, 500000000u);
	EXPECT_EQ(out.attr_valid, 0u);
	EXPECT_EQ(out.attr_valid_nsec, 0u);
	EXPECT_EQ(out.attr.mode, static_cast<uint32_t>(S_IFREG | 0644));
	EXPECT_EQ(out.attr.nlink, 2u);
	EXPECT_EQ(out.attr.size, 4096u);
	EXPECT_EQ(out.attr.mtime, 100);
	EXPECT_EQ(out.attr.mtimensec, 5);
	// struct stat brought no flags along, so the wire field must be zero and not leftover memory.
	EXPECT_EQ(out.attr.flags, 0u);

	// 1e30 seconds does not fit 64 bits and must saturate, because converting an out-of-range
	// double to an integer is undefined in C++.
	e.entry_timeout = 1e30;
	// The fraction is just under a full second: it must not round up to 1000000000 nanoseconds,
	// which would be no valid nanosecond part.
	e.attr_timeout = 2.9999999999;
	ASSERT_EQ(fuse_reply_entry(request(19), &e), 0);
	const auto huge = peer_.readReply().as<fuse_entry_out>();
	EXPECT_EQ(huge.entry_valid, UINT64_MAX);
	EXPECT_EQ(huge.attr_valid, 2u);
	EXPECT_EQ(huge.attr_valid_nsec, 999999999u);
}

TEST_F(ReplyTest, ZeroInodeToAnOldPeerIsNoEntry)
{
	fuse_entry_reply e{};
	// At minor 3 a zero node is turned into ENOENT; the call itself still succeeds.
	ASSERT_EQ(fuse_reply_entry(request(3), &e), 0);
	EXPECT_EQ(peer_.readReply().header.error, -ENOENT);
}

TEST_F(ReplyTest, DarwinAttributesCarryCreationTimeAndFlags)
{
	// This variant takes a ready attribute record, so creation time and flags, which the struct
	// stat test leaves at zero, can be checked for arrival.
	fuse_darwin_attr_record attr{};
	attr.ino = 9;
	attr.mode = S_IFDIR | 0755;
	attr.crtime = 1234;
	attr.crtimensec = 56;
	attr.flags = 0x20;
	ASSERT_EQ(fuse_reply_attr_darwin(request(19), &attr, 2.25), 0);
	const auto out = peer_.readReply().as<fuse_attr_out>();
	EXPECT_EQ(out.attr_valid, 2u);
	EXPECT_EQ(out.attr_valid_nsec, 250000000u);
	EXPECT_EQ(out.attr.ino, 9u);
	EXPECT_EQ(out.attr.mode, static_cast<uint32_t>(S_IFDIR | 0755));
	EXPECT_EQ(out.attr.crtime, 1234);
	EXPECT_EQ(out.attr.crtimensec, 56);
	EXPECT_EQ(out.attr.flags, 0x20u);
}

TEST_F(ReplyTest, CreateCarriesTheOpenRecordBehindTheEntry)
{
	fuse_entry_reply e{};
	e.ino = 4;
	fuse_open_info fi{};
	fi.fh = 0xABCDEF;
	fi.direct_io = 1;
	fi.keep_cache = 1;
	fi.backing_id = 7;
	// Minor 8 is chosen so that the shorter entry comes first: the open record has to start at
	// 136, right behind it, and not at the 144 of a current peer.
	ASSERT_EQ(fuse_reply_create(request(8), &e, &fi), 0);
	Reply reply = peer_.readReply();
	ASSERT_EQ(reply.body.size(), 152u);
	fuse_open_out open;
	std::memcpy(&open, reply.body.data() + 136, sizeof(open));
	EXPECT_EQ(open.fh, 0xABCDEFu);
	// The single-bit fields turn into flag bits, and a nonzero backing_id adds FOPEN_PASSTHROUGH
	// by itself.
	EXPECT_EQ(open.open_flags, FOPEN_DIRECT_IO | FOPEN_KEEP_CACHE | FOPEN_PASSTHROUGH);
	// The backing id travels in the padding field of the open record.
	EXPECT_EQ(open.padding, 7u);
}

TEST_F(ReplyTest, LockRanges)
{
	// The wire holds an inclusive end where flock holds a length. Start 10 with length 10 ends at
	// 10 + 10 - 1 = 19, and length 0 means up to the end of the file, sent as INT64_MAX. An
	// unlocked result has its range and pid zeroed.
	struct {
		short type;
		off_t start;
		off_t len;
		uint64_t expectStart;
		uint64_t expectEnd;
	} cases[] = {
		{F_WRLCK, 100, 0, 100, INT64_MAX},
		{F_RDLCK, 10, 10, 10, 19},
		{F_UNLCK, 10, 10, 0, 0},
	};
	for (const auto &c : cases) {
		struct flock lock {};
		lock.l_type = c.type;
		lock.l_start = c.start;
		lock.l_len = c.len;
		lock.l_pid = 42;
		ASSERT_EQ(fuse_reply_lock(request(19), &lock), 0);
		const auto out = peer_.readReply().as<fuse_lk_out>();
		EXPECT_EQ(out.lk.type, static_cast<uint32_t>(c.type));
		EXPECT_EQ(out.lk.start, c.expectStart);
		EXPECT_EQ(out.lk.end, c.expectEnd);
		EXPECT_EQ(out.lk.pid, c.type == F_UNLCK ? 0u : 42u);
	}
}

TEST_F(ReplyTest, IoctlRetryDescribesTheRegions)
{
	// Only the addresses and lengths of these arrays are sent, never their contents.
	char a[3], b[5];
	const iovec in[] = {{a, sizeof(a)}};
	const iovec out[] = {{b, sizeof(b)}, {a, 1}};
	ASSERT_EQ(fuse_reply_ioctl_retry(request(16), in, 1, out, 2), 0);
	Reply reply = peer_.readReply();
	ASSERT_EQ(reply.body.size(), sizeof(fuse_ioctl_out) + 3 * sizeof(fuse_ioctl_iovec));
	const auto head = reply.as<fuse_ioctl_out>();
	EXPECT_EQ(head.flags, FUSE_IOCTL_RETRY);
	EXPECT_EQ(head.in_iovs, 1u);
	EXPECT_EQ(head.out_iovs, 2u);
	fuse_ioctl_iovec second;
	// The input regions come first and the output regions behind them. With one input, index 1 is
	// the first output, which is b with 5 bytes.
	std::memcpy(&second, reply.body.data() + sizeof(head) + sizeof(fuse_ioctl_iovec), sizeof(second));
	EXPECT_EQ(second.base, reinterpret_cast<uintptr_t>(b));
	EXPECT_EQ(second.len, 5u);
}

TEST(Packers, ReportTheNeededSizeAndWriteOnlyWhenItFits)
{
	struct stat st {};
	st.st_ino = 12;
	st.st_mode = S_IFDIR | 0755;
	char buf[64];
	// The fill pattern makes a stray write visible, both when the record does not fit and behind
	// it when it does.
	std::memset(buf, 0x5A, sizeof(buf));
	// A 24-byte head and 5 name bytes make 29, padded to a multiple of 8 gives 32. With 31 bytes
	// of room nothing may be written, yet the needed size is still returned, so callers compare it
	// with their room.
	EXPECT_EQ(fuse_add_direntry(nullptr, buf, 31, "hello", &st, 3), 32u);
	for (char c : buf)
		ASSERT_EQ(c, 0x5A);
	EXPECT_EQ(fuse_add_direntry(nullptr, nullptr, 0, "hello", &st, 3), 32u);

	EXPECT_EQ(fuse_add_direntry(nullptr, buf, 32, "hello", &st, 3), 32u);
	fuse_dirent dirent;
	std::memcpy(&dirent, buf, sizeof(dirent));
	EXPECT_EQ(dirent.ino, 12u);
	EXPECT_EQ(dirent.off, 3u);
	EXPECT_EQ(dirent.namelen, 5u);
	// The entry type is the file format part of the mode, moved down by 12 bits.
	EXPECT_EQ(dirent.type, static_cast<uint32_t>(S_IFDIR >> 12));
	EXPECT_EQ(std::string(buf + 24, 5), "hello");
	// The padding is zeroed, so no old buffer contents reach the peer. The name has no terminator
	// of its own; namelen gives its length.
	EXPECT_EQ(std::string(buf + 29, 3), std::string(3, '\0'));
	EXPECT_EQ(buf[32], 0x5A);

	fuse_entry_reply e{};
	e.ino = 12;
	e.attr = st;
	// The entry record takes 144 bytes and the directory head 24, so the name starts at 168; one
	// more byte makes 169, padded to 176.
	EXPECT_EQ(fuse_add_direntry_plus(nullptr, nullptr, 0, "a", &e, 1), 176u);
	char plus[176];
	EXPECT_EQ(fuse_add_direntry_plus(nullptr, plus, sizeof(plus), "a", &e, 1), 176u);
	fuse_direntplus record;
	std::memcpy(&record, plus, sizeof(record));
	EXPECT_EQ(record.entry_out.nodeid, 12u);
	EXPECT_EQ(record.dirent.namelen, 1u);
	EXPECT_EQ(plus[168], 'a');
}

TEST_F(ReplyTest, DataFromMemoryAndGatheredVectors)
{
	// One buffer fits in the structure itself; longer vectors need the room that BufVec provides.
	fuse_data_bufvec one{};
	one.count = 1;
	char text[] = "abcdef";
	one.buf[0].mem = text;
	one.buf[0].size = 6;
	ASSERT_EQ(fuse_reply_data(request(19), &one, 0), 0);
	Reply reply = peer_.readReply();
	EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), "abcdef");

	// two buffers, the second from a file
	FILE *file = tmpfile();
	ASSERT_NE(file, nullptr);
	ASSERT_EQ(pwrite(fileno(file), "XYZ", 3, 10), 3);
	BufVec two(2);
	two.setMem(0, text, 2);
	// FUSE_BUF_FD_SEEK makes the copy read at pos. pwrite did not move the file's own offset, so a
	// read without the flag would start at 0 and miss XYZ.
	two[1].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK;
	two[1].fd = fileno(file);
	two[1].pos = 10;
	two[1].size = 3;
	ASSERT_EQ(fuse_reply_data(request(19), two.get(), 0), 0);
	reply = peer_.readReply();
	EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), "abXYZ");

	// a large gathered reply, then a small one: each carries its own bytes only
	// (a copy consumes its vector, so each reply gets a fresh one)
	const std::string large(64 * 1024, 'L');
	ASSERT_EQ(pwrite(fileno(file), large.data(), large.size(), 100), static_cast<ssize_t>(large.size()));
	BufVec big(2);
	big.setMem(0, text, 1);
	// Takes over the flags and descriptor; position and size are then replaced.
	big[1] = two[1];
	big[1].pos = 100;
	big[1].size = large.size();
	ASSERT_EQ(fuse_reply_data(request(19), big.get(), 0), 0);
	reply = peer_.readReply();
	// Compared inside EXPECT_TRUE so that a failure prints the size and not 64 KiB of text.
	EXPECT_TRUE(std::string(reply.body.begin(), reply.body.end()) == "a" + large) << reply.body.size();
	BufVec small(2);
	small.setMem(0, text + 2, 2);
	small[1] = two[1];
	small[1].pos = 10;
	small[1].size = 3;
	ASSERT_EQ(fuse_reply_data(request(19), small.get(), 0), 0);
	reply = peer_.readReply();
	// A buffer reused from the large reply must not leave any of its bytes here.
	EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), "cdXYZ");
	fclose(file);
}

TEST_F(ReplyTest, DataThatCannotBeGatheredIsAnsweredWithTheError)
{
	fuse_data_bufvec bad{};
	bad.count = 1;
	bad.buf[0].flags = FUSE_BUF_IS_FD;
	bad.buf[0].fd = -1;
	bad.buf[0].size = 10;
	// Reading descriptor -1 fails, but the request still gets an answer, so the call returns 0 and
	// EBADF shows up only in the header.
	EXPECT_EQ(fuse_reply_data(request(19), &bad, 0), 0);
	EXPECT_EQ(peer_.readReply().header.error, -EBADF);
}

// The socket I/O over a stream, as the module's channel speaks it.
class StreamReply : public testing::Test {
protected:
	StreamReply()
	{
		setCustomIoContext(peer_.session(), fuse_socket_io_ctx_new());
		// No INIT is exchanged here, so the minor is set directly.
		peer_.session()->conn().proto_minor = 19;
		// a stream out of frame fails the test instead of hanging it
		timeval limit{5, 0};
		setsockopt(peer_.peerFd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
	}
	~StreamReply() override { fuse_socket_io_destroy(io_); }

	// A stream read may return fewer bytes than asked for, hence the loop. A timeout or a closed
	// stream gives n <= 0, and the assertion then leaves only this method, not its caller.
	void readExactly(char *into, size_t size)
	{
		size_t got = 0;
		while (got < size) {
			const ssize_t n = ::read(peer_.peerFd(), into + got, size - got);
			ASSERT_GT(n, 0) << "the stream ended " << size - got << " bytes early";
			got += static_cast<size_t>(n);
		}
	}
	// The next whole reply on the stream.
	Reply next()
	{
		Reply reply;
		readExactly(reinterpret_cast<char *>(&reply.header), sizeof(reply.header));
		// Without this check the unsigned subtraction below would wrap: a length of 10 minus 16
		// would ask resize() for a gigantic body.
		if (reply.header.len < sizeof(reply.header)) {
			ADD_FAILURE() << "length " << reply.header.len;
			return reply;
		}
		reply.body.resize(reply.header.len - sizeof(reply.header));
		readExactly(reply.body.data(), reply.body.size());
		return reply;
	}

	// Must stay declared before peer_, because members are initialized in declaration order and
	// peer_ is built with this pointer.
	fuse_custom_io_ops *io_ = fuse_socket_io_new();
	SessionPeer peer_{fuse_node_operations{}, nullptr, {}, nullptr, io_, SOCK_STREAM};
};

TEST_F(StreamReply, DescriptorDataArrivesWholeAndInFrame)
{
	FILE *file = tmpfile();
	ASSERT_NE(file, nullptr);
	// ends 100 bytes short of a page
	std::string contents(160 * 1024 - 100, '\0');
	// 251 does not divide the page size: a shift by 4096 bytes moves the pattern by 4096 % 251 =
	// 80, so data taken from the wrong page compares unequal.
	for (size_t i = 0; i < contents.size(); i++)
		contents[i] = static_cast<char>(i % 251);
	ASSERT_EQ(pwrite(fileno(file), contents.data(), contents.size(), 0), static_cast<ssize_t>(contents.size()));
	// A range beyond the end gives a short reply and no error. The file ends at 160 KiB - 100, so
	// reading 64 KiB from 150 KiB yields 10 KiB - 100 bytes, and reading from the very end yields
	// an empty body. An unusable descriptor gives an error reply with no body.
	struct Case {
		const char *name;
		int fd;
		int64_t pos;
		size_t size;
		int error;
		size_t expected; // bytes from pos
	} cases[] = {
		{"large", fileno(file), 0, 128 * 1024, 0, 128 * 1024},
		// the pipe just made holds the range's pages, the last one partly past the end
		{"up to the end, in a full pipe", fileno(file), 32 * 1024, 128 * 1024, 0, 128 * 1024 - 100},
		{"small, unaligned", fileno(file), 1001, 10, 0, 10},
		// one page more than its bytes fill: a pipe sized by bytes has no room for the last
		{"large, unaligned", fileno(file), 1001, 128 * 1024, 0, 128 * 1024},
		{"past the end", fileno(file), 150 * 1024, 64 * 1024, 0, 10 * 1024 - 100},
		{"at the end", fileno(file), 160 * 1024 - 100, 4096, 0, 0},
		{"no file", -1, 0, 4096, -EBADF, 0},
	};
	uint64_t unique = 100;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fuse_data_bufvec data{};
		data.count = 1;
		data.buf[0].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK;
		data.buf[0].fd = c.fd;
		data.buf[0].pos = c.pos;
		data.buf[0].size = c.size;
		fuse_request *req = allocRequest(peer_.session(), nullptr);
		req->unique = ++unique;
		// Returns 0 in the failing case too, because the error is delivered inside the reply.
		ASSERT_EQ(fuse_reply_data(req, &data, 0), 0);
		// each reply follows the one before it in the stream
		char text[] = "mem";
		ASSERT_EQ(fuse_reply_buf(allocRequest(peer_.session(), nullptr), text, 3), 0);

		Reply reply = next();
		EXPECT_EQ(reply.header.unique, unique);
		EXPECT_EQ(reply.header.error, c.error);
		EXPECT_TRUE(std::string(reply.body.begin(), reply.body.end()) ==
			    contents.substr(static_cast<size_t>(c.pos), c.expected))
			<< reply.body.size() << " bytes";
		// This small reply is the framing check: if the one before it had announced more or fewer
		// bytes than it sent, the header read here would start at the wrong place.
		EXPECT_EQ(std::string(next().body.data(), 3), "mem");
	}
	fclose(file);
}

// A file system may rewrite the file it answered from (a reused cache slot)
// as soon as the reply call returns: the peer still gets the old bytes.
TEST_F(StreamReply, DescriptorDataIsWhatTheFileHeldWhenTheReplyWasMade)
{
	FILE *file = tmpfile();
	ASSERT_NE(file, nullptr);
	const size_t size = 64 * 1024;
	const std::string before(size, 'A'), after(size, 'B');
	ASSERT_EQ(pwrite(fileno(file), before.data(), size, 0), static_cast<ssize_t>(size));
	fuse_data_bufvec data{};
	data.count = 1;
	data.buf[0].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK;
	data.buf[0].fd = fileno(file);
	data.buf[0].size = size;
	fuse_request *req = allocRequest(peer_.session(), nullptr);
	req->unique = 7;
	ASSERT_EQ(fuse_reply_data(req, &data, 0), 0);
	// The peer has not read anything yet. If the reply had only passed on references to the file's
	// cached pages, this write would show through as B bytes.
	ASSERT_EQ(pwrite(fileno(file), after.data(), size, 0), static_cast<ssize_t>(size));

	Reply reply = next();
	EXPECT_EQ(reply.header.unique, 7u);
	EXPECT_TRUE(std::string(reply.body.begin(), reply.body.end()) == before)
		<< "the reply carries " << std::count(reply.body.begin(), reply.body.end(), 'B') << " rewritten bytes";
	fclose(file);
}

TEST_F(ReplyTest, NotificationsNeedInitAndTheirMinor)
{
	fuse_lowlevel_session *se = peer_.session();
	// The refusals come in steps: a null session gives EINVAL, a session before INIT gives
	// ENOTCONN, and a peer whose minor is too low for the message gives ENOSYS.
	EXPECT_EQ(fuse_lowlevel_notify_inval_inode(nullptr, 1, 0, 0), -EINVAL);
	EXPECT_EQ(fuse_lowlevel_notify_inval_inode(se, 1, 0, 0), -ENOTCONN);

	ASSERT_EQ(peer_.init(7, 11, 0).header.error, 0);
	EXPECT_EQ(fuse_lowlevel_notify_inval_inode(se, 1, 0, 0), -ENOSYS);
	EXPECT_EQ(fuse_lowlevel_notify_delete(se, 1, 2, "x", 1), -ENOSYS);

	// Raises the minor on the live session, which is enough to open up the calls just refused.
	se->conn().proto_minor = 19;
	ASSERT_EQ(fuse_lowlevel_notify_inval_inode(se, 3, 10, -1), 0);
	Reply inode = peer_.readReply();
	// A notification answers no request: unique is 0, and the error field carries the notification
	// code as a positive number.
	EXPECT_EQ(inode.header.unique, 0u);
	EXPECT_EQ(inode.header.error, FUSE_NOTIFY_INVAL_INODE);
	const auto inval = inode.as<fuse_notify_inval_inode_out>();
	EXPECT_EQ(inval.ino, 3u);
	EXPECT_EQ(inval.off, 10);
	EXPECT_EQ(inval.len, -1);

	// Refused even at minor 19, where the plain invalidation of the same entry goes through.
	EXPECT_EQ(fuse_lowlevel_notify_expire_entry(se, 1, "name", 4), -ENOSYS);
	ASSERT_EQ(fuse_lowlevel_notify_inval_entry(se, 1, "name", 4), 0);
	Reply entry = peer_.readReply();
	EXPECT_EQ(entry.header.error, FUSE_NOTIFY_INVAL_ENTRY);
	// The name is sent with its terminator, so 4 characters take 5 bytes.
	ASSERT_EQ(entry.body.size(), sizeof(fuse_notify_inval_entry_out) + 5);
	EXPECT_EQ(std::memcmp(entry.body.data() + sizeof(fuse_notify_inval_entry_out), "name", 5), 0);
}

// Writes at most a few bytes per call, as a congested stream may.
ssize_t tricklingWritev(int fd, struct iovec *iov, int count, void *)
{
	// Writes from the first vector that still has bytes, at most 7, and leaves the rest to the
	// caller. A 16-byte header alone therefore takes three calls: 7, 7 and 2.
	for (int i = 0; i < count; i++)
		if (iov[i].iov_len)
			return write(fd, iov[i].iov_base, std::min<size_t>(iov[i].iov_len, 7));
	return 0;
}

// Accepts ten bytes, then fails.
ssize_t brokenWritev(int fd, struct iovec *iov, int count, void *)
{
	// Calls alternate between a short write and EPIPE. The counter lives as long as the thread and
	// is not reset, so a test relies on an even count when it starts.
	static thread_local int calls = 0;
	if (calls++ % 2 == 1) {
		errno = EPIPE;
		return -1;
	}
	return tricklingWritev(fd, iov, count, nullptr) > 0 ? 7 : 0;
}

// Writes that stop short are carried on until the whole reply is out.
class PartialWrites : public testing::Test {
protected:
	// Fills in only the write and read slots; the remaining ones stay null.
	static fuse_custom_io_ops io(decltype(&tricklingWritev) writev)
	{
		return fuse_custom_io_ops{writev, plainRead, nullptr, nullptr, nullptr};
	}
};

TEST_F(PartialWrites, AReplyIsCompletedPieceByPiece)
{
	const fuse_custom_io_ops trickle = io(tricklingWritev);
	SessionPeer peer(fuse_node_operations{}, nullptr, {}, nullptr, &trickle);
	peer.session()->conn().proto_minor = 19;
	fuse_request *req = allocRequest(peer.session(), nullptr);
	req->unique = 77;
	fuse_entry_reply e{};
	e.ino = 5;
	ASSERT_EQ(fuse_reply_entry(req, &e), 0);
	// SOCK_SEQPACKET keeps the pieces apart: collect them up to the length
	std::vector<char> bytes;
	// 16 header bytes plus the 144-byte entry of minor 19.
	while (bytes.size() < 16 + 144) {
		// Larger than any 7-byte piece. On a packet socket, bytes that do not fit the read buffer
		// are dropped, so a smaller one could lose data.
		char piece[64];
		ssize_t n = read(peer.peerFd(), piece, sizeof(piece));
		ASSERT_GT(n, 0);
		bytes.insert(bytes.end(), piece, piece + n);
	}
	fuse_out_header out;
	std::memcpy(&out, bytes.data(), sizeof(out));
	EXPECT_EQ(out.len, 160u);
	EXPECT_EQ(out.unique, 77u);
	fuse_entry_out entry;
	std::memcpy(&entry, bytes.data() + 16, sizeof(entry));
	EXPECT_EQ(entry.nodeid, 5u);
	// Nothing may follow the 160 bytes, such as a piece sent twice.
	EXPECT_FALSE(peer.replyPending());
}

TEST_F(PartialWrites, AWriteThatStopsPartWayEndsTheSession)
{
	const fuse_custom_io_ops broken = io(brokenWritev);
	SessionPeer peer(fuse_node_operations{}, nullptr, {}, nullptr, &broken);
	fuse_request *req = allocRequest(peer.session(), nullptr);
	req->unique = 3;
	// The first call takes 7 of the 16 header bytes and the second fails. The peer now holds a
	// torn reply that no later write can repair, so the error is returned and the session is
	// marked as exited.
	EXPECT_EQ(fuse_reply_err(req, ENOENT), -EPIPE);
	EXPECT_TRUE(fuse_session_exited(peer.session()));
}

} // namespace
} // namespace orvelfs3::test

namespace orvelfs3::test {
namespace {

// Sends at most 7 bytes per call. MSG_NOSIGNAL turns a write after the test has closed its end
// into an EPIPE error; otherwise SIGPIPE would end the whole test process.
ssize_t trickleStream(int fd, struct iovec *iov, int count, void *)
{
	for (int i = 0; i < count; i++)
		if (iov[i].iov_len)
			return send(fd, iov[i].iov_base, std::min<size_t>(iov[i].iov_len, 7), MSG_NOSIGNAL);
	return 0;
}

// Returns false when the stream ends or fails before size bytes have arrived.
bool readFully(int fd, char *to, size_t size)
{
	while (size) {
		ssize_t n = read(fd, to, size);
		if (n <= 0)
			return false;
		to += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

// Replies written piece by piece from several threads still arrive whole
// and one after another on a stream.
TEST(ConcurrentReplies, NeverInterleaveOnAStream)
{
	SessionPeer peer(fuse_node_operations{});
	fuse_lowlevel_session *se = peer.session();
	int stream[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
	const fuse_custom_io_ops io{trickleStream, plainRead, nullptr, nullptr, nullptr};
	// Read before the switch, which puts stream[1] in its place.
	const int oldFd = se->fd;
	ASSERT_EQ(fuse_session_custom_io(se, &io, stream[1]), 0);
	close(oldFd);

	constexpr int kThreads = 4;
	constexpr int kReplies = 100;
	// A reply is 16 + 300 = 316 bytes, so at 7 bytes a call it needs at least 46 writes, each a
	// chance for another thread to cut in.
	constexpr size_t kPayload = 300;
	std::vector<std::thread> senders;
	for (int t = 0; t < kThreads; t++) {
		senders.emplace_back([se, t] {
			for (int i = 0; i < kReplies; i++) {
				fuse_request *req = allocRequest(se, nullptr);
				// Encodes thread and index so that the reader can work out the expected payload:
				// thread 2, reply 37 gives 2038, decoded below as 2037 / 1000 = 2 and 2037 % 1000
				// = 37. The + 1 keeps the number from being 0, and the index must stay below 1000.
				req->unique = static_cast<uint64_t>(t * 1000 + i + 1);
				// For thread 2, reply 37 the letter is 'A' + (14 + 37) % 26 = 'Z'. The payload is
				// one repeated letter, so foreign bytes in it stand out.
				const std::string payload(kPayload, static_cast<char>('A' + (t * 7 + i) % 26));
				fuse_reply_buf(req, payload.data(), payload.size());
			}
		});
	}
	std::set<uint64_t> seen;
	bool intact = true;
	// Stops at the first torn reply, because from there on the stream has no known frame boundary.
	for (int n = 0; intact && n < kThreads * kReplies; n++) {
		fuse_out_header out;
		std::string payload(kPayload, '\0');
		intact = readFully(stream[0], reinterpret_cast<char *>(&out), sizeof(out)) &&
			 out.len == sizeof(out) + kPayload && readFully(stream[0], payload.data(), payload.size());
		const uint64_t t = (out.unique - 1) / 1000;
		const uint64_t i = (out.unique - 1) % 1000;
		intact = intact && payload == std::string(kPayload, static_cast<char>('A' + (t * 7 + i) % 26));
		seen.insert(out.unique);
	}
	EXPECT_TRUE(intact) << "a reply arrived torn after " << seen.size() << " whole ones";
	// unblocks senders still writing when a reply came torn
	close(stream[0]);
	for (std::thread &sender : senders)
		sender.join();
	// Counts distinct numbers, so a reply that came twice in place of a lost one is noticed as
	// well.
	EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kReplies));
}

} // namespace
} // namespace orvelfs3::test

namespace orvelfs3::test {
namespace {

TEST(PlainDescriptor, RequestsAndRepliesWithoutCustomIo)
{
	SessionPeer peer(fuse_node_operations{});
	peer.session()->io.reset(); // the descriptor alone, as after mounting
	// One exchange covers both directions: the session has to read the INIT request from the
	// descriptor and write its answer back.
	Reply reply = peer.init();
	EXPECT_EQ(reply.header.error, 0);
	EXPECT_EQ(reply.body.size(), 24u);
}

TEST_F(ReplyTest, StatisticsFromBothPlatformRecords)
{
	// The counts differ from one another, so a swapped pair of fields would fail.
	struct statvfs vfs {};
	vfs.f_blocks = 1000;
	vfs.f_bfree = 600;
	vfs.f_bavail = 500;
	vfs.f_files = 70;
	vfs.f_ffree = 30;
	vfs.f_bsize = 8192;
	vfs.f_frsize = 4096;
	vfs.f_namemax = 255;
	ASSERT_EQ(fuse_reply_statfs(request(19), &vfs), 0);
	const auto plain = peer_.readReply().as<fuse_statfs_out>().st;
	EXPECT_EQ(plain.blocks, 1000u);
	EXPECT_EQ(plain.bavail, 500u);
	EXPECT_EQ(plain.ffree, 30u);
	EXPECT_EQ(plain.bsize, 8192u);
	EXPECT_EQ(plain.frsize, 4096u);
	EXPECT_EQ(plain.namelen, 255u);

	struct statfs fs {};
	fs.f_blocks = 1000;
	fs.f_files = 70;
	fs.f_bsize = 65536; // optimal transfer size
	fs.f_frsize = 4096; // fundamental block size
	fs.f_namelen = 255;
	ASSERT_EQ(fuse_reply_statfs_darwin(request(19), &fs), 0);
	const auto darwin = peer_.readReply().as<fuse_statfs_out>().st;
	EXPECT_EQ(darwin.blocks, 1000u);
	EXPECT_EQ(darwin.files, 70u);
	EXPECT_EQ(darwin.bsize, 65536u);
	EXPECT_EQ(darwin.frsize, 4096u);
	// Zero although f_namelen was set to 255: the Darwin variant does not pass a name length on.
	EXPECT_EQ(darwin.namelen, 0u);
}

TEST_F(ReplyTest, StoreSendsTheVectorsBytes)
{
	fuse_lowlevel_session *se = peer_.session();
	char a[] = "abc", b[] = "de";
	BufVec data(2);
	data.setMem(0, a, 3);
	data.setMem(1, b, 2);
	se->conn().proto_minor = 14;
	// The refused call must leave the vector unconsumed, since the same one is sent below.
	EXPECT_EQ(fuse_lowlevel_notify_store(se, 8, 100, data.get(), 0), -ENOSYS);

	se->conn().proto_minor = 19;
	ASSERT_EQ(fuse_lowlevel_notify_store(se, 8, 100, data.get(), 0), 0);
	Reply note = peer_.readReply();
	EXPECT_EQ(note.header.unique, 0u);
	EXPECT_EQ(note.header.error, FUSE_NOTIFY_STORE);
	const auto out = note.as<fuse_notify_store_out>();
	EXPECT_EQ(out.nodeid, 8u);
	EXPECT_EQ(out.offset, 100u);
	// The size is the sum over the vector, 3 + 2 = 5, and the bytes follow the record without
	// gaps.
	EXPECT_EQ(out.size, 5u);
	EXPECT_EQ(std::string(note.body.begin() + sizeof(out), note.body.end()), "abcde");
}

} // namespace
} // namespace orvelfs3::test
