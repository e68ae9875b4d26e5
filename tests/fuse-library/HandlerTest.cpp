// Request handlers: defaults for missing operations, how bodies reach the
// operations, and bodies that do not hold what their opcode needs.
#include <climits>
#include <string>
#include <poll.h>
#include <sys/file.h>
#include <sys/xattr.h>

#include "RecordingFs.h"

namespace orvelfs3::test {
namespace {

// Body bytes built from records and names.
class Body {
public:
	// Appends the record's bytes exactly as they lie in memory, so it suits only plain wire
	// structures. Returning the body lets calls be chained, and their order is the order on the
	// wire.
	template <class T> Body &add(const T &record)
	{
		const char *p = reinterpret_cast<const char *>(&record);
		bytes_.insert(bytes_.end(), p, p + sizeof(T));
		return *this;
	}
	Body &name(const std::string &text)
	{
		bytes_.insert(bytes_.end(), text.begin(), text.end());
		// Names in a request are delimited by their NUL, so two of them can stand back to back.
		bytes_.push_back('\0');
		return *this;
	}
	// Adds no terminator, which makes it the way to append payload data as well as names that are
	// deliberately left unterminated.
	Body &raw(const std::string &text)
	{
		bytes_.insert(bytes_.end(), text.begin(), text.end());
		return *this;
	}
	const char *data() const { return bytes_.data(); }
	size_t size() const { return bytes_.size(); }

private:
	std::vector<char> bytes_;
};

// Processes one request from a buffer of exactly its size, so that a read
// past its end is caught by the address sanitizer.
void processExact(SessionPeer &peer, uint32_t opcode, uint64_t unique, const Body &body, uint64_t nodeid = 1)
{
	const size_t total = sizeof(fuse_in_header) + body.size();
	// The deleter matches malloc and also runs when the assertion below returns early.
	std::unique_ptr<char, decltype(&std::free)> mem(static_cast<char *>(std::malloc(total)), &std::free);
	ASSERT_TRUE(mem);
	fuse_in_header in{};
	// The announced length equals the true size, so the request passes the framing check and any
	// refusal comes from the body itself.
	in.len = static_cast<uint32_t>(total);
	in.opcode = opcode;
	in.unique = unique;
	in.nodeid = nodeid;
	std::memcpy(mem.get(), &in, sizeof(in));
	// An empty body may give a null data pointer, which must not reach memcpy.
	if (body.size())
		std::memcpy(mem.get() + sizeof(in), body.data(), body.size());
	fuse_data_buf buf{};
	buf.mem = mem.get();
	buf.size = total;
	// The memory is freed on return, so an operation has to copy whatever it wants to keep, as the
	// lambdas in these tests do by assigning to strings.
	fuse_session_process_buf(peer.session(), &buf);
}

// The next reply, after checking that no reply came for requests that need
// none: an unknown opcode sent behind them must be answered first.
Reply replyAfterSilence(SessionPeer &peer)
{
	// Replies are read in the order they were sent. Had an earlier request been answered, that
	// reply would be read here with its own unique, so callers compare the result with 999.
	processExact(peer, 7, 999, Body());
	return peer.readReply();
}

class HandlerFixture : public testing::Test {
protected:
	// The record of calls outlives a single test, so it has to be emptied before each one. The
	// parameterised suites that record calls do not use this fixture and clear it themselves.
	void SetUp() override { calls().clear(); }
};

// ---- Defaults of an empty operation table ----

enum class Expect { Error, NoReply, Ok };

struct DefaultCase {
	const char *name;
	uint32_t opcode;
	Body body;
	Expect expect;
	// Held as a positive errno value and negated for the comparison, because replies carry errors
	// as negative numbers.
	int error;       // for Expect::Error
	size_t bodySize; // for Expect::Ok
};

class Defaults : public testing::TestWithParam<DefaultCase> {};

TEST_P(Defaults, AnswerAsListed)
{
	const DefaultCase &c = GetParam();
	SessionPeer peer(fuse_node_operations{});
	ASSERT_EQ(peer.init().header.error, 0);
	// The request goes out under unique 50, which tells its reply from the 999 of the probe that
	// checks for silence.
	processExact(peer, c.opcode, 50, c.body);
	switch (c.expect) {
	case Expect::NoReply: {
		Reply next = replyAfterSilence(peer);
		EXPECT_EQ(next.header.unique, 999u);
		break;
	}
	case Expect::Error: {
		Reply reply = peer.readReply();
		EXPECT_EQ(reply.header.unique, 50u);
		EXPECT_EQ(reply.header.error, -c.error);
		EXPECT_TRUE(reply.body.empty());
		break;
	}
	case Expect::Ok: {
		Reply reply = peer.readReply();
		EXPECT_EQ(reply.header.unique, 50u);
		EXPECT_EQ(reply.header.error, 0);
		EXPECT_EQ(reply.body.size(), c.bodySize);
		// Opening without a handler succeeds with handle 0, so a file system that keeps no
		// per-open state need not supply the operation.
		if (c.opcode == FUSE_OPEN || c.opcode == FUSE_OPENDIR) {
			EXPECT_EQ(reply.as<fuse_open_out>().fh, 0u);
		}
		if (c.opcode == FUSE_STATFS) {
			const auto st = reply.as<fuse_statfs_out>().st;
			EXPECT_EQ(st.bsize, 512u);
			EXPECT_EQ(st.namelen, 255u);
			EXPECT_EQ(st.blocks, 0u);
		}
		break;
	}
	}
}

Body zeros(size_t n)
{
	// The count is given to the string constructor because a literal of NULs would count as empty.
	// raw returns a reference to the temporary, and returning by value copies it before the
	// temporary goes away.
	return Body().raw(std::string(n, '\0'));
}

// Each body holds everything its opcode requires, so that ENOSYS stems from the missing operation
// and not from the size check. READ gets 40 bytes here and SETATTR 128, while the same requests
// with 39 and 127 bytes are answered EIO in ShortBodies. When a record grows, its entry has to
// grow with it.
INSTANTIATE_TEST_SUITE_P(
	EmptyTable, Defaults,
	testing::Values(
		DefaultCase{"Lookup", FUSE_LOOKUP, Body().name("a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Forget", FUSE_FORGET, zeros(8), Expect::NoReply, 0, 0},
		DefaultCase{"Getattr", FUSE_GETATTR, zeros(16), Expect::Error, ENOSYS, 0},
		DefaultCase{"Setattr", FUSE_SETATTR, zeros(128), Expect::Error, ENOSYS, 0},
		DefaultCase{"Readlink", FUSE_READLINK, Body(), Expect::Error, ENOSYS, 0},
		DefaultCase{"Symlink", FUSE_SYMLINK, Body().name("a").name("t"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Mknod", FUSE_MKNOD, zeros(16).name("a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Mkdir", FUSE_MKDIR, zeros(8).name("a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Unlink", FUSE_UNLINK, Body().name("a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Rmdir", FUSE_RMDIR, Body().name("a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Rename", FUSE_RENAME, zeros(16).name("a").name("b"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Link", FUSE_LINK, zeros(8).name("a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Open", FUSE_OPEN, zeros(8), Expect::Ok, 0, sizeof(fuse_open_out)},
		DefaultCase{"Read", FUSE_READ, zeros(40), Expect::Error, ENOSYS, 0},
		DefaultCase{"Write", FUSE_WRITE, zeros(40), Expect::Error, ENOSYS, 0},
		DefaultCase{"Statfs", FUSE_STATFS, Body(), Expect::Ok, 0, sizeof(fuse_statfs_out)},
		DefaultCase{"Release", FUSE_RELEASE, zeros(24), Expect::Ok, 0, 0},
		DefaultCase{"Fsync", FUSE_FSYNC, zeros(16), Expect::Error, ENOSYS, 0},
		DefaultCase{"Setxattr", FUSE_SETXATTR, zeros(16).name("user.a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Getxattr", FUSE_GETXATTR, zeros(16).name("user.a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Listxattr", FUSE_LISTXATTR, zeros(16), Expect::Error, ENOSYS, 0},
		DefaultCase{"Removexattr", FUSE_REMOVEXATTR, Body().name("user.a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Flush", FUSE_FLUSH, zeros(24), Expect::Error, ENOSYS, 0},
		DefaultCase{"Opendir", FUSE_OPENDIR, zeros(8), Expect::Ok, 0, sizeof(fuse_open_out)},
		DefaultCase{"Readdir", FUSE_READDIR, zeros(40), Expect::Error, ENOSYS, 0},
		DefaultCase{"Releasedir", FUSE_RELEASEDIR, zeros(24), Expect::Ok, 0, 0},
		DefaultCase{"Fsyncdir", FUSE_FSYNCDIR, zeros(16), Expect::Error, ENOSYS, 0},
		DefaultCase{"Getlk", FUSE_GETLK, zeros(48), Expect::Error, ENOSYS, 0},
		DefaultCase{"Setlk", FUSE_SETLK, zeros(48), Expect::Error, ENOSYS, 0},
		DefaultCase{"Setlkw", FUSE_SETLKW, zeros(48), Expect::Error, ENOSYS, 0},
		DefaultCase{"Access", FUSE_ACCESS, zeros(8), Expect::Error, ENOSYS, 0},
		DefaultCase{"Create", FUSE_CREATE, zeros(16).name("a"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Bmap", FUSE_BMAP, zeros(16), Expect::Error, ENOSYS, 0},
		DefaultCase{"Destroy", FUSE_DESTROY, Body(), Expect::Ok, 0, 0},
		DefaultCase{"Ioctl", FUSE_IOCTL, zeros(32), Expect::Error, ENOSYS, 0},
		DefaultCase{"Poll", FUSE_POLL, zeros(24), Expect::Error, ENOSYS, 0},
		DefaultCase{"BatchForget", FUSE_BATCH_FORGET, zeros(8), Expect::NoReply, 0, 0},
		DefaultCase{"Fallocate", FUSE_FALLOCATE, zeros(32), Expect::Error, ENOSYS, 0},
		DefaultCase{"Readdirplus", FUSE_READDIRPLUS, zeros(40), Expect::Error, ENOSYS, 0},
		DefaultCase{"Rename2", FUSE_RENAME2, zeros(16).name("a").name("b"), Expect::Error, ENOSYS, 0},
		DefaultCase{"Lseek", FUSE_LSEEK, zeros(24), Expect::Error, ENOSYS, 0},
		DefaultCase{"CopyFileRange", FUSE_COPY_FILE_RANGE, zeros(56), Expect::Error, ENOSYS, 0},
		DefaultCase{"Tmpfile", FUSE_TMPFILE, zeros(16), Expect::Error, ENOSYS, 0},
		DefaultCase{"Monitor", FUSE_MONITOR, zeros(4), Expect::NoReply, 0, 0},
		DefaultCase{"Setvolname", FUSE_SETVOLNAME, Body().name("Vol"), Expect::Error, ENOSYS, 0}),
	[](const testing::TestParamInfo<DefaultCase> &info) { return std::string(info.param.name); });

TEST(DefaultsWithWants, OpenAndOpendirAreRefusedWhenTheFileSystemSaysItHasNone)
{
	fuse_node_operations ops{};
	// The wants are set while INIT is being handled, before the first OPEN. They turn the usual
	// success with handle 0, seen in the Open and Opendir rows above, into ENOSYS.
	ops.init = [](void *, fuse_conn_caps *conn) {
		conn->want_ext |= CAP_NO_OPEN_SUPPORT | CAP_NO_OPENDIR_SUPPORT;
	};
	SessionPeer peer(ops);
	ASSERT_EQ(peer.init(7, 40, (1u << 17) | (1u << 24)).header.error, 0);
	processExact(peer, FUSE_OPEN, 2, zeros(8));
	EXPECT_EQ(peer.readReply().header.error, -ENOSYS);
	processExact(peer, FUSE_OPENDIR, 3, zeros(8));
	EXPECT_EQ(peer.readReply().header.error, -ENOSYS);
}

// ---- Bodies that do not hold what the opcode needs ----

struct ShortCase {
	const char *name;
	uint32_t opcode;
	Body body;
};

class ShortBodies : public testing::TestWithParam<ShortCase> {};

// The recording table supplies operations, so EIO with an empty call list shows that the body was
// examined first. With an empty table a missing operation could be mistaken for a refusal.
TEST_P(ShortBodies, AreAnsweredEioWithoutReachingTheFileSystem)
{
	calls().clear();
	const ShortCase &c = GetParam();
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	processExact(peer, c.opcode, 60, c.body);
	Reply reply = peer.readReply();
	EXPECT_EQ(reply.header.unique, 60u);
	EXPECT_EQ(reply.header.error, -EIO);
	// The streamed text is evaluated only when the check fails, at which point the list has an
	// element for front to return.
	EXPECT_TRUE(calls().empty()) << calls().front().op;
}

// The size is only what the record claims. The cases below pair it with fewer bytes to see whether
// the claim is compared with what really follows; setxattrRecord and ioctlRecord serve the same
// end.
fuse_write_in writeRecord(uint32_t size)
{
	fuse_write_in in{};
	in.size = size;
	return in;
}

fuse_setxattr_in setxattrRecord(uint32_t size)
{
	fuse_setxattr_in in{};
	in.size = size;
	return in;
}

fuse_ioctl_in ioctlRecord(uint32_t inSize)
{
	fuse_ioctl_in in{};
	in.in_size = inSize;
	return in;
}

// Each row spoils one thing. A cut record is too short by itself, as READ with 39 of its 40 bytes;
// MKDIR has its full 8 bytes but no name after them; WRITE claims 100 bytes and brings 5; IOCTL
// claims 64 and brings 8. SetxattrNameWithoutNul claims an empty value, so that the missing NUL is
// the only reason left to refuse it.
INSTANTIATE_TEST_SUITE_P(
	Requests, ShortBodies,
	testing::Values(ShortCase{"LookupNameWithoutNul", FUSE_LOOKUP, Body().raw("abc")},
			ShortCase{"LookupEmptyBody", FUSE_LOOKUP, Body()},
			ShortCase{"SymlinkTargetWithoutNul", FUSE_SYMLINK, Body().name("a").raw("t")},
			ShortCase{"MkdirWithoutName", FUSE_MKDIR, zeros(8)},
			ShortCase{"MknodRecordCut", FUSE_MKNOD, zeros(12)},
			ShortCase{"RenameSecondNameMissing", FUSE_RENAME, zeros(16).name("a")},
			ShortCase{"RenameRecordCut", FUSE_RENAME, zeros(12)},
			ShortCase{"LinkRecordCut", FUSE_LINK, zeros(4)},
			ShortCase{"GetattrRecordCut", FUSE_GETATTR, zeros(8)},
			ShortCase{"SetattrRecordCut", FUSE_SETATTR, zeros(127)},
			ShortCase{"ReadRecordCut", FUSE_READ, zeros(39)},
			ShortCase{"WriteShorterThanItsRecord", FUSE_WRITE, Body().add(writeRecord(100)).raw("short")},
			ShortCase{"SetxattrValueCut", FUSE_SETXATTR, Body().add(setxattrRecord(10)).name("user.a").raw("abc")},
			ShortCase{"SetxattrNameWithoutNul", FUSE_SETXATTR, Body().add(setxattrRecord(0)).raw("user.a")},
			ShortCase{"GetxattrRecordCut", FUSE_GETXATTR, zeros(12)},
			ShortCase{"IoctlInputCut", FUSE_IOCTL, Body().add(ioctlRecord(64)).raw("12345678")},
			ShortCase{"GetlkRecordCut", FUSE_GETLK, zeros(40)},
			ShortCase{"SetlkRecordCut", FUSE_SETLK, zeros(40)},
			ShortCase{"PollRecordCut", FUSE_POLL, zeros(20)},
			ShortCase{"CreateWithoutName", FUSE_CREATE, zeros(16)},
			ShortCase{"ReleaseRecordCut", FUSE_RELEASE, zeros(16)}),
	[](const testing::TestParamInfo<ShortCase> &info) { return std::string(info.param.name); });

TEST_F(HandlerFixture, BatchForgetWithMoreCountThanPairsCallsNothing)
{
	LogCapture log;
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	// The record announces three pairs and only one follows. The one that is present is not used
	// either, so a batch is taken whole or not at all.
	fuse_batch_forget_in in{3, 0};
	fuse_forget_one one{5, 1};
	processExact(peer, FUSE_BATCH_FORGET, 61, Body().add(in).add(one));
	// Forget requests get no reply even when they are malformed, which leaves the log as the only
	// place where the refusal shows.
	EXPECT_EQ(replyAfterSilence(peer).header.unique, 999u);
	EXPECT_TRUE(calls().empty());
	EXPECT_NE(log.lines().find("BATCH_FORGET of 3 entries"), std::string::npos);
}

// ---- What reaches the operations ----

TEST_F(HandlerFixture, SetattrTakesTheChangeTimeAndTheHandleOutOfTheMask)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_setattr_in in{};
	in.valid = 0x20000041; // mode, change time, handle
	in.mode = 0100640;
	in.fh = 77;
	in.chgtime = 1234;
	in.chgtimensec = 56;
	processExact(peer, FUSE_SETATTR, 3, Body().add(in), 9);
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	const Call &call = calls()[0];
	EXPECT_EQ(call.node, 9u);
	// The handle's bit is gone from the mask and shows up as open info instead, while the change
	// time arrives under the usual FATTR_CTIME bit. The seconds and nanoseconds move to st_ctim
	// accordingly.
	EXPECT_EQ(call.flags, FATTR_MODE | FATTR_CTIME);
	ASSERT_TRUE(call.hasInfo);
	EXPECT_EQ(call.fi.fh, 77u);
	EXPECT_EQ(call.st.st_mode, 0100640u);
	EXPECT_EQ(call.st.st_ctim.tv_sec, 1234);
	EXPECT_EQ(call.st.st_ctim.tv_nsec, 56);
}

TEST_F(HandlerFixture, SetattrWithoutHandleGivesNoOpenInfo)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_setattr_in in{};
	// Three bits go in and only the size comes out. None of them announces a handle, so the
	// operation gets a null open info and must cope with that.
	in.valid = FATTR_SIZE | FATTR_LOCKOWNER | FATTR_FLAGS;
	in.size = 4096;
	processExact(peer, FUSE_SETATTR, 3, Body().add(in));
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_FALSE(calls()[0].hasInfo);
	// lock owner and Darwin flags are not for a plain file system
	EXPECT_EQ(calls()[0].flags, FATTR_SIZE);
	EXPECT_EQ(calls()[0].st.st_size, 4096);
}

TEST_F(HandlerFixture, DarwinSetattrKeepsCreationBackupTimesAndFlags)
{
	fuse_node_operations ops = recordingOps();
	using DarwinSetattr = void (*)(fuse_req_t, fuse_ino_t, fuse_darwin_attr_record *, int, fuse_open_info *);
	// This form takes a Darwin attribute record where the plain operation takes a struct stat, so
	// it must be called only by a library that knows which of the two it was given.
	DarwinSetattr darwin = [](fuse_req_t req, fuse_ino_t ino, fuse_darwin_attr_record *attr, int to_set,
				  fuse_open_info *fi) {
		Call &call = record(req, "setattr", ino, fi);
		call.darwin = *attr;
		call.flags = static_cast<uint32_t>(to_set);
		fuse_reply_err(req, 0);
	};
	// The table has a single slot for both forms. The step through void (*)() is the usual way to
	// convert between unrelated function types without a compiler warning; the pointer has to be
	// converted back to its true type before it is called.
	ops.setattr = reinterpret_cast<decltype(ops.setattr)>(reinterpret_cast<void (*)()>(darwin));
	// The extensions flag in the version record is what selects the Darwin form. Installing the
	// function above without it would have it called with the wrong argument type.
	const fuse_version_record version{3, 17, 0, FUSE_DARWIN_FLAG_EXTENSIONS};
	SessionPeer peer(ops, nullptr, {}, &version);
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_setattr_in in{};
	in.valid = FATTR_CRTIME | FATTR_CHGTIME | FATTR_BKUPTIME | FATTR_FLAGS | FATTR_UID;
	in.crtime = 10;
	in.bkuptime = 20;
	in.chgtime = 30;
	in.flags = 0x8000;
	in.uid = 501;
	processExact(peer, FUSE_SETATTR, 3, Body().add(in));
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	const Call &call = calls()[0];
	// The change time is renamed to FATTR_CTIME here as well, but the creation time, the backup
	// time and the flags keep their bits, unlike in the plain form, which drops the flags.
	EXPECT_EQ(call.flags, FATTR_CRTIME | FATTR_BKUPTIME | FATTR_FLAGS | FATTR_UID | FATTR_CTIME);
	EXPECT_EQ(call.darwin.crtime, 10);
	EXPECT_EQ(call.darwin.bkuptime, 20);
	EXPECT_EQ(call.darwin.ctime, 30);
	EXPECT_EQ(call.darwin.flags, 0x8000u);
	EXPECT_EQ(call.darwin.uid, 501u);
}

struct FlockCase {
	const char *name;
	uint32_t opcode;
	// The fcntl lock type sent in the request; the last member is the flock operation expected to
	// come out of it.
	uint32_t type;
	int operation;
};

class WholeFileLocks : public testing::TestWithParam<FlockCase> {};

TEST_P(WholeFileLocks, GoToFlock)
{
	calls().clear();
	const FlockCase &c = GetParam();
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_lk_in in{};
	in.fh = 4;
	in.owner = 0xABCD;
	in.lk.type = c.type;
	// This flag sends the request to the flock operation instead of setlk. The range stays zero,
	// since a whole-file lock has none.
	in.lk_flags = FUSE_LK_FLOCK;
	processExact(peer, c.opcode, 3, Body().add(in));
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].op, "flock");
	EXPECT_EQ(calls()[0].number, c.operation);
	EXPECT_EQ(calls()[0].fi.fh, 4u);
	EXPECT_EQ(calls()[0].fi.lock_owner, 0xABCDu);
}

// SETLK must not wait and so gains LOCK_NB, while SETLKW leaves it out. The unknown type 9 maps to
// no lock operation, which leaves LOCK_NB alone and the refusal to the file system.
INSTANTIATE_TEST_SUITE_P(
	Types, WholeFileLocks,
	testing::Values(FlockCase{"SetlkWrite", FUSE_SETLK, F_WRLCK, LOCK_EX | LOCK_NB},
			FlockCase{"SetlkwWrite", FUSE_SETLKW, F_WRLCK, LOCK_EX},
			FlockCase{"SetlkRead", FUSE_SETLK, F_RDLCK, LOCK_SH | LOCK_NB},
			FlockCase{"SetlkwUnlock", FUSE_SETLKW, F_UNLCK, LOCK_UN},
			FlockCase{"SetlkUnknownType", FUSE_SETLK, 9, LOCK_NB}),
	[](const testing::TestParamInfo<FlockCase> &info) { return std::string(info.param.name); });

TEST_F(HandlerFixture, RangeLocksBuildTheLockRecord)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	struct Range {
		uint64_t start, end;
		off_t len;
	};
	// The request gives an inclusive end and struct flock a length, so 10 to 19 becomes 19 - 10 +
	// 1 = 10. An end of INT64_MAX means up to the end of the file, which struct flock writes as
	// length 0; the plain sum from 0 would overflow.
	for (const Range &r : {Range{0, INT64_MAX, 0}, Range{10, 19, 10}}) {
		// Both ranges share one test, so the list is emptied each time to keep the count at one
		// getlk and one setlk.
		calls().clear();
		fuse_lk_in in{};
		in.lk = {r.start, r.end, F_WRLCK, 321};
		processExact(peer, FUSE_GETLK, 3, Body().add(in));
		EXPECT_EQ(peer.readReply().header.error, 0);
		processExact(peer, FUSE_SETLKW, 4, Body().add(in));
		EXPECT_EQ(peer.readReply().header.error, 0);
		ASSERT_EQ(calls().size(), 2u);
		for (const Call &call : calls()) {
			EXPECT_EQ(call.lock.l_type, F_WRLCK) << call.op;
			EXPECT_EQ(call.lock.l_whence, SEEK_SET);
			EXPECT_EQ(call.lock.l_start, static_cast<off_t>(r.start));
			EXPECT_EQ(call.lock.l_len, r.len) << "end " << r.end;
			EXPECT_EQ(call.lock.l_pid, 321);
		}
		EXPECT_EQ(calls()[1].op, "setlk");
		EXPECT_EQ(calls()[1].number, 1); // SETLKW sleeps
	}
}

TEST_F(HandlerFixture, RenameFromTheModuleCarriesNamesAndFlags)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	// The new parent, 12, stands in the record, whereas the old parent, 5, comes from the node in
	// the header. Both names follow back to back, the old one first.
	fuse_rename_in in{12, RENAME_NOREPLACE, 0};
	processExact(peer, FUSE_RENAME, 3, Body().add(in).name("a").name("bc"), 5);
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].node, 5u);
	EXPECT_EQ(calls()[0].name, "a");
	EXPECT_EQ(calls()[0].node2, 12u);
	EXPECT_EQ(calls()[0].name2, "bc");
	EXPECT_EQ(calls()[0].flags, static_cast<uint64_t>(RENAME_NOREPLACE));
}

TEST_F(HandlerFixture, RenameFromOtherPeersIsTheShortFormWithoutFlags)
{
	SessionPeer peer(recordingOps());
	// With no flags offered in INIT the peer is not taken for the module, and this decides how the
	// body of the same RENAME opcode is laid out.
	ASSERT_EQ(peer.init(7, 31, 0).header.error, 0);
	const uint64_t newdir = 12;
	// The short form is just the 8-byte directory id before the names. Taken for the 16-byte
	// record of the preceding test, these 8 + 2 + 3 = 13 bytes would not even fill it.
	processExact(peer, FUSE_RENAME, 3, Body().add(newdir).name("a").name("bc"), 5);
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "a");
	EXPECT_EQ(calls()[0].name2, "bc");
	EXPECT_EQ(calls()[0].flags, 0u);

	calls().clear();
	// Such a peer passes rename flags through the separate RENAME2 opcode, which has the longer
	// record.
	fuse_rename2_in in2{12, RENAME_EXCHANGE, 0};
	processExact(peer, FUSE_RENAME2, 4, Body().add(in2).name("x").name("y"), 5);
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].flags, static_cast<uint64_t>(RENAME_EXCHANGE));
}

TEST_F(HandlerFixture, ExtendedAttributesFromTheModule)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_setxattr_in set{5, XATTR_CREATE, 0, 0};
	// The value has NULs inside, so its length must come from the record's 5. Looking for a
	// terminator would cut it down to "v".
	processExact(peer, FUSE_SETXATTR, 3, Body().add(set).name("user.k").raw(std::string("v\0l\0e", 5)));
	EXPECT_EQ(peer.readReply().header.error, 0);
	fuse_getxattr_in get{64, 0, 0, 0};
	processExact(peer, FUSE_GETXATTR, 4, Body().add(get).name("user.k"));
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 2u);
	EXPECT_EQ(calls()[0].name, "user.k");
	EXPECT_EQ(calls()[0].name2, std::string("v\0l\0e", 5));
	EXPECT_EQ(calls()[0].flags, static_cast<uint64_t>(XATTR_CREATE));
	EXPECT_EQ(calls()[1].name, "user.k");
	// For a get, the number is the room the caller offers for the value.
	EXPECT_EQ(calls()[1].number, 64);

	// the resource fork is a Darwin matter
	calls().clear();
	// The record still fits, as this value has 5 bytes too, so the name alone is the reason for
	// the refusal. It comes from the library, before either operation is called.
	processExact(peer, FUSE_SETXATTR, 5, Body().add(set).name("com.apple.ResourceFork").raw("12345"));
	EXPECT_EQ(peer.readReply().header.error, -ENOTSUP);
	processExact(peer, FUSE_GETXATTR, 6, Body().add(get).name("com.apple.ResourceFork"));
	EXPECT_EQ(peer.readReply().header.error, -ENOTSUP);
	EXPECT_TRUE(calls().empty());
}

TEST_F(HandlerFixture, DarwinExtendedAttributesGetTheirPosition)
{
	fuse_node_operations ops = recordingOps();
	using DarwinSet = void (*)(fuse_req_t, fuse_ino_t, const char *, const char *, size_t, int, uint32_t);
	using DarwinGet = void (*)(fuse_req_t, fuse_ino_t, const char *, size_t, uint32_t);
	// The Darwin forms take one more argument, the position inside the attribute. As with setattr
	// above, they are stored in the plain slots and depend on the extensions flag in the version
	// record.
	DarwinSet set = [](fuse_req_t req, fuse_ino_t ino, const char *name, const char *, size_t, int,
			   uint32_t position) {
		Call &call = record(req, "setxattr", ino);
		call.name = name;
		call.number = position;
		fuse_reply_err(req, 0);
	};
	DarwinGet get = [](fuse_req_t req, fuse_ino_t ino, const char *name, size_t, uint32_t position) {
		Call &call = record(req, "getxattr", ino);
		call.name = name;
		call.number = position;
		fuse_reply_err(req, 0);
	};
	ops.setxattr = reinterpret_cast<decltype(ops.setxattr)>(reinterpret_cast<void (*)()>(set));
	ops.getxattr = reinterpret_cast<decltype(ops.getxattr)>(reinterpret_cast<void (*)()>(get));
	const fuse_version_record version{3, 17, 0, FUSE_DARWIN_FLAG_EXTENSIONS};
	SessionPeer peer(ops, nullptr, {}, &version);
	ASSERT_EQ(peer.init().header.error, 0);
	// A value of 3 bytes placed at position 4096. With the extensions on, the resource fork name
	// that the preceding test saw refused reaches the operation.
	fuse_setxattr_in in{3, 0, 4096, 0};
	processExact(peer, FUSE_SETXATTR, 3, Body().add(in).name("com.apple.ResourceFork").raw("abc"));
	EXPECT_EQ(peer.readReply().header.error, 0);
	fuse_getxattr_in gin{16, 0, 8192, 0};
	processExact(peer, FUSE_GETXATTR, 4, Body().add(gin).name("com.apple.ResourceFork"));
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 2u);
	EXPECT_EQ(calls()[0].name, "com.apple.ResourceFork");
	EXPECT_EQ(calls()[0].number, 4096);
	EXPECT_EQ(calls()[1].number, 8192);
}

TEST_F(HandlerFixture, WriteHandsTheDataAndTheOpenInfo)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_write_in in{};
	in.fh = 3;
	in.offset = 4096;
	in.size = 5;
	// The flag arrives at the operation as writepage in the open info, telling it that the data
	// comes from the page cache.
	in.write_flags = FUSE_WRITE_CACHE;
	in.lock_owner = 99;
	in.flags = O_WRONLY;
	// bytes beyond size are not part of the write
	processExact(peer, FUSE_WRITE, 3, Body().add(in).raw("hello, world"));
	Reply reply = peer.readReply();
	EXPECT_EQ(reply.header.error, 0);
	EXPECT_EQ(reply.as<fuse_write_out>().size, 5u);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "hello");
	EXPECT_EQ(calls()[0].number, 4096);
	EXPECT_EQ(calls()[0].fi.fh, 3u);
	EXPECT_EQ(calls()[0].fi.writepage, 1u);
	EXPECT_EQ(calls()[0].fi.lock_owner, 99u);
	EXPECT_EQ(calls()[0].fi.flags, O_WRONLY);
}

TEST_F(HandlerFixture, WriteBufGetsTheReceivedBufferCutToSize)
{
	// The table has write_buf and no write, so the same opcode takes the buffer path.
	fuse_node_operations ops{};
	ops.write_buf = [](fuse_req_t req, fuse_ino_t ino, fuse_data_bufvec *bufv, off_t off,
			   fuse_open_info *fi) {
		Call &call = record(req, "write_buf", ino, fi);
		// The assertion returns from the lambda only, not from the test, and this works because
		// the lambda returns void.
		ASSERT_EQ(bufv->count, 1u);
		call.name.assign(static_cast<const char *>(bufv->buf[0].mem), bufv->buf[0].size);
		call.number = off;
		fuse_reply_write(req, bufv->buf[0].size);
	};
	LogCapture log;
	SessionPeer peer(ops);
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_write_in in{};
	in.size = 5;
	in.offset = 8;
	processExact(peer, FUSE_WRITE, 3, Body().add(in).raw("hello, world"));
	EXPECT_EQ(peer.readReply().as<fuse_write_out>().size, 5u);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "hello");
	EXPECT_EQ(calls()[0].number, 8);

	// The same record now claims 100 bytes and 5 follow. The request is answered EIO, and the call
	// count stays at one from the earlier write.
	in.size = 100;
	processExact(peer, FUSE_WRITE, 4, Body().add(in).raw("short"));
	EXPECT_EQ(peer.readReply().header.error, -EIO);
	EXPECT_EQ(calls().size(), 1u);
	EXPECT_NE(log.lines().find("fuse: do_write_buf: buffer size too small"), std::string::npos);
}

// A request held in a pipe: the library reads the header and the record, the
// data stays in the descriptor for write_buf to take.
TEST_F(HandlerFixture, WriteBufTakesTheDataFromADescriptorBuffer)
{
	fuse_node_operations ops{};
	ops.write_buf = [](fuse_req_t req, fuse_ino_t ino, fuse_data_bufvec *bufv, off_t off,
			   fuse_open_info *fi) {
		Call &call = record(req, "write_buf", ino, fi);
		// Sized from the vector and not from memory, because the data is still in the pipe when
		// the operation is called.
		std::string data(fuse_buf_size(bufv), '\0');
		fuse_data_bufvec dst{};
		dst.count = 1;
		dst.buf[0].mem = data.data();
		dst.buf[0].size = data.size();
		// This is what reads the pipe. Since the header and the record have been consumed before,
		// the first byte copied is the first byte of the payload.
		const ssize_t copied = fuse_buf_copy(&dst, bufv, 0);
		// A failed copy gives a negative value, which would become a huge count once converted to
		// size_t; it is treated as nothing copied.
		call.name = data.substr(0, copied < 0 ? 0 : static_cast<size_t>(copied));
		call.number = off;
		fuse_reply_write(req, copied < 0 ? 0 : static_cast<size_t>(copied));
	};
	SessionPeer peer(ops);
	ASSERT_EQ(peer.init().header.error, 0);

	fuse_write_in in{};
	in.fh = 6;
	in.offset = 100;
	in.size = 9;
	const std::string payload = "from pipe";
	fuse_in_header header{};
	// The length covers all three parts even though the library pulls only the first two into
	// memory itself: 40 + 40 + 9 = 89 bytes.
	header.len = static_cast<uint32_t>(sizeof(header) + sizeof(in) + payload.size());
	header.opcode = FUSE_WRITE;
	header.unique = 12;
	header.nodeid = 4;
	int pipeFds[2];
	ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
	std::string message(reinterpret_cast<const char *>(&header), sizeof(header));
	message.append(reinterpret_cast<const char *>(&in), sizeof(in));
	message += payload;
	// The whole message is queued before anyone reads. That cannot block, as it is far smaller
	// than a pipe's capacity.
	ASSERT_EQ(write(pipeFds[1], message.data(), message.size()), static_cast<ssize_t>(message.size()));

	fuse_data_buf buf{};
	// The flag makes the descriptor the source of the request; mem stays null.
	buf.flags = FUSE_BUF_IS_FD;
	buf.fd = pipeFds[0];
	// A pipe cannot be asked for its message length, so the size has to state exactly what was
	// written.
	buf.size = message.size();
	fuse_session_process_buf(peer.session(), &buf);
	Reply reply = peer.readReply();
	EXPECT_EQ(reply.header.unique, 12u);
	EXPECT_EQ(reply.as<fuse_write_out>().size, payload.size());
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, payload);
	EXPECT_EQ(calls()[0].number, 100);
	EXPECT_EQ(calls()[0].node, 4u);
	EXPECT_EQ(calls()[0].fi.fh, 6u);
	close(pipeFds[0]);
	close(pipeFds[1]);
}

TEST_F(HandlerFixture, CreationRequestsCarryTheUmask)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	// The members are the mode, the device number and the umask. Each of the three requests uses a
	// different umask, so one left over from an earlier request would be noticed.
	fuse_mknod_in mknod{S_IFIFO | 0644, 7, 022, 0};
	processExact(peer, FUSE_MKNOD, 3, Body().add(mknod).name("p"));
	EXPECT_EQ(peer.readReply().header.error, 0);
	fuse_mkdir_in mkdir{0755, 027, };
	processExact(peer, FUSE_MKDIR, 4, Body().add(mkdir).name("d"));
	EXPECT_EQ(peer.readReply().header.error, 0);
	fuse_create_in create{O_RDWR | O_CREAT, 0600, 077, 0};
	processExact(peer, FUSE_CREATE, 5, Body().add(create).name("f"));
	// The recording create operation refuses, but only after it has noted the call, so the
	// arguments can still be checked below.
	EXPECT_EQ(peer.readReply().header.error, -EACCES);
	ASSERT_EQ(calls().size(), 3u);
	EXPECT_EQ(calls()[0].name, "p");
	EXPECT_EQ(calls()[0].flags, static_cast<uint64_t>(S_IFIFO | 0644));
	EXPECT_EQ(calls()[0].number, 7);
	EXPECT_EQ(calls()[0].umask, 022);
	EXPECT_EQ(calls()[1].name, "d");
	EXPECT_EQ(calls()[1].umask, 027);
	EXPECT_EQ(calls()[2].name, "f");
	EXPECT_EQ(calls()[2].fi.flags, O_RDWR | O_CREAT);
	EXPECT_EQ(calls()[2].umask, 077);
}

TEST_F(HandlerFixture, DirectoryIoctlNeedsTheCapability)
{
	fuse_node_operations ops = recordingOps();
	// The capability is withdrawn during INIT, which settles it for the whole connection.
	ops.init = [](void *, fuse_conn_caps *conn) { fuse_unset_feature_flag(conn, CAP_IOCTL_DIR); };
	SessionPeer peer(ops);
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_ioctl_in in{};
	in.flags = FUSE_IOCTL_DIR;
	processExact(peer, FUSE_IOCTL, 3, Body().add(in));
	// The library answers ENOTTY on its own, so a file system without the capability never has to
	// tell a directory's ioctl from a file's.
	EXPECT_EQ(peer.readReply().header.error, -ENOTTY);
	EXPECT_TRUE(calls().empty());

	// The same session accepts the request once the directory flag is off, so only that flag was
	// in the way. The three bytes of input match in_size.
	in.flags = 0;
	in.cmd = 0x1234;
	in.in_size = 3;
	processExact(peer, FUSE_IOCTL, 4, Body().add(in).raw("xyz"));
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].number, 0x1234);
	EXPECT_EQ(calls()[0].name, "xyz");
}

TEST_F(HandlerFixture, PollHandleOnlyWhenANotificationIsWanted)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	// The kernel's handle, 77, is present in both requests, so it is the flag and not a nonzero
	// handle that decides whether the operation gets a poll handle. The recorded number is 0
	// without one and 1 with one.
	fuse_poll_in in{2, 77, 0, POLLIN};
	processExact(peer, FUSE_POLL, 3, Body().add(in));
	EXPECT_EQ(peer.readReply().header.error, 0);
	in.flags = FUSE_POLL_SCHEDULE_NOTIFY;
	processExact(peer, FUSE_POLL, 4, Body().add(in));
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 2u);
	EXPECT_EQ(calls()[0].number, 0);
	EXPECT_EQ(calls()[0].fi.poll_events, static_cast<uint32_t>(POLLIN));
	EXPECT_EQ(calls()[1].number, 1);
}

// The root's lookup is the mount's: a FORGET of it (the peer's at teardown)
// never reaches the file system, which never counted it.
TEST_F(HandlerFixture, BatchForgetWithoutForgetMultiCallsForgetPerPair)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	fuse_batch_forget_in in{3, 0};
	processExact(peer, FUSE_BATCH_FORGET, 3,
		     Body().add(in).add(fuse_forget_one{5, 2}).add(fuse_forget_one{FUSE_ROOT_ID, 1}).add(fuse_forget_one{6, 9}));
	// A batch of zero pairs is valid and simply leads to no call.
	processExact(peer, FUSE_BATCH_FORGET, 4, Body().add(fuse_batch_forget_in{0, 0}));
	processExact(peer, FUSE_FORGET, 5, Body().add(fuse_forget_in{1}), FUSE_ROOT_ID);
	EXPECT_EQ(replyAfterSilence(peer).header.unique, 999u);
	// Of the three pairs and the single FORGET only nodes 5 and 6 remain. The root pair sits
	// between them, so the loop has to pass over it and carry on.
	ASSERT_EQ(calls().size(), 2u);
	EXPECT_EQ(calls()[0].node, 5u);
	EXPECT_EQ(calls()[0].number, 2);
	EXPECT_EQ(calls()[1].node, 6u);
	EXPECT_EQ(calls()[1].number, 9);
}

TEST_F(HandlerFixture, BatchForgetWithForgetMultiCallsItOnce)
{
	fuse_node_operations ops = recordingOps();
	ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data *forgets) {
		Call &call = record(req, "forget_multi", 0);
		for (size_t i = 0; i < count; i++)
			call.pairs.emplace_back(forgets[i].ino, forgets[i].nlookup);
		// The operation takes over the whole batch and must finish the request itself;
		// fuse_reply_none releases it without sending anything.
		fuse_reply_none(req);
	};
	SessionPeer peer(ops);
	ASSERT_EQ(peer.init().header.error, 0);
	// The root comes first here, so the remaining pairs have to move up: the operation sees a
	// count of 2, starting with node 5.
	processExact(peer, FUSE_BATCH_FORGET, 3,
		     Body().add(fuse_batch_forget_in{3, 0}).add(fuse_forget_one{FUSE_ROOT_ID, 1}).add(fuse_forget_one{5, 2})
			     .add(fuse_forget_one{6, 9}));
	// Once the root is taken out nothing is left, and the operation is not called with an empty
	// list; the total below stays at one.
	processExact(peer, FUSE_BATCH_FORGET, 4, Body().add(fuse_batch_forget_in{1, 0}).add(fuse_forget_one{FUSE_ROOT_ID, 1}));
	EXPECT_EQ(replyAfterSilence(peer).header.unique, 999u);
	ASSERT_EQ(calls().size(), 1u);
	using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
	EXPECT_EQ(calls()[0].pairs, (Pairs{{5, 2}, {6, 9}}));
}

TEST_F(HandlerFixture, DestroyEndsTheConnection)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	processExact(peer, FUSE_DESTROY, 3, Body());
	Reply reply = peer.readReply();
	EXPECT_EQ(reply.header.error, 0);
	// The operation runs while DESTROY is being processed, so it is on record here although the
	// session object still exists.
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].op, "destroy");
	// nothing but a new INIT is served now
	processExact(peer, FUSE_LOOKUP, 4, Body().name("a"));
	// This is the same answer that requests get before INIT, and the call count below confirms
	// that the recording lookup was not asked.
	EXPECT_EQ(peer.readReply().header.error, -EIO);
	EXPECT_EQ(calls().size(), 1u);
}

TEST_F(HandlerFixture, ReleaseCarriesFlushAndFlockRelease)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	// One word of release flags is split into two separate fields, flush and flock_release. The
	// lock owner comes along so that the file system can tell whose locks to drop.
	fuse_release_in in{8, O_RDWR, FUSE_RELEASE_FLUSH | FUSE_RELEASE_FLOCK_UNLOCK, 0x55};
	processExact(peer, FUSE_RELEASE, 3, Body().add(in));
	EXPECT_EQ(peer.readReply().header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].fi.fh, 8u);
	EXPECT_EQ(calls()[0].fi.flags, O_RDWR);
	EXPECT_EQ(calls()[0].fi.flush, 1u);
	EXPECT_EQ(calls()[0].fi.flock_release, 1u);
	EXPECT_EQ(calls()[0].fi.lock_owner, 0x55u);
}

} // namespace
} // namespace orvelfs3::test
