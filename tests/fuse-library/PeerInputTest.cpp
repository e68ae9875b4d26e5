// What a peer's request bodies may make the file system see: the record forms
// each peer sends, and sizes that the session caps before any operation runs.
#include <fcntl.h>
#include <sys/xattr.h>

#include <cstdint>
#include <string>

#include "RecordingFs.h"

namespace orvelfs3::test {
namespace {

// The bytes of a record, then NUL-terminated names or raw bytes.
template <class T> std::string bytesOf(const T &record)
{
	// The reference parameter keeps array types whole, so a uint32_t[2] gives sizeof 8 rather than
	// the size of a pointer. The bytes are taken as they lie in memory, so T has to be trivially
	// copyable.
	return std::string(reinterpret_cast<const char *>(&record), sizeof(T));
}

std::string withNul(const std::string &text)
{
	// The counted constructor is what adds the byte: appending the literal "\0" would stop at its
	// first character and add nothing.
	return text + std::string(1, '\0');
}

class PeerInput : public testing::Test {
protected:
	// The call list outlives a single test, so without this the size checks would also count
	// requests recorded by earlier tests.
	void SetUp() override { calls().clear(); }

	static Reply send(SessionPeer &peer, uint32_t opcode, const std::string &body, uint64_t nodeid = 1)
	{
		// The counter is static and raised before use: the first request is 101, and the numbers
		// go on rising across peers and tests in the same process.
		return peer.request(opcode, ++unique_, body.data(), body.size(), nodeid);
	}

	static inline uint64_t unique_ = 100;
};

// ---- GETXATTR: the 16-byte record from every peer ----

struct PeerCase {
	const char *name;
	uint32_t minor;
	uint32_t flags;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PeerCase for failures to print the case name.
void PrintTo(const PeerCase &c, std::ostream *os)
{
	*os << c.name;
}

class GetxattrForm : public PeerInput, public testing::WithParamInterface<PeerCase> {};

TEST_P(GetxattrForm, NameFollowsTheSixteenByteRecord)
{
	SessionPeer peer(recordingOps());
	ASSERT_EQ(peer.init(7, GetParam().minor, GetParam().flags).header.error, 0);
	// The name must start at byte 16. A parser that took only 8 bytes as the record would land on
	// the zero third field and see an empty name.
	const fuse_getxattr_in in{64, 0, 0, 0};
	EXPECT_EQ(send(peer, FUSE_GETXATTR, bytesOf(in) + withNul("user.k")).header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "user.k");
	EXPECT_EQ(calls()[0].number, 64);
}

TEST_P(GetxattrForm, DarwinPositionComesFromTheRecord)
{
	fuse_node_operations ops = recordingOps();
	using DarwinGet = void (*)(fuse_req_t, fuse_ino_t, const char *, size_t, uint32_t);
	// A lambda without captures converts to a plain function pointer. It takes a fifth argument
	// that the ops.getxattr member does not declare, hence the casts below; calling it is defined
	// only after casting back to this type.
	DarwinGet get = [](fuse_req_t req, fuse_ino_t ino, const char *name, size_t, uint32_t position) {
		Call &call = record(req, "getxattr", ino);
		call.name = name;
		// Holds the position here, not the size, so the 8192 checked below cannot come from the
		// size field, which is 16.
		call.number = position;
		fuse_reply_err(req, 0);
	};
	ops.getxattr = reinterpret_cast<decltype(ops.getxattr)>(reinterpret_cast<void (*)()>(get));
	const fuse_version_record version{3, 17, 0, FUSE_DARWIN_FLAG_EXTENSIONS};
	SessionPeer peer(ops, nullptr, {}, &version);
	ASSERT_EQ(peer.init(7, GetParam().minor, GetParam().flags).header.error, 0);
	const fuse_getxattr_in in{16, 0, 8192, 0};
	EXPECT_EQ(send(peer, FUSE_GETXATTR, bytesOf(in) + withNul("com.apple.ResourceFork")).header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "com.apple.ResourceFork");
	EXPECT_EQ(calls()[0].number, 8192);
}

// The last argument turns each case name into the test's suffix, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Peers, GetxattrForm,
			 testing::Values(PeerCase{"Module", 19, 0x67800000u}, PeerCase{"Current", 40, 0},
					 PeerCase{"Older", 8, 0}),
			 [](const testing::TestParamInfo<PeerCase> &info) { return info.param.name; });

// ---- SETXATTR: never the extended form unless the module sends it ----

TEST_F(PeerInput, ExtendedSetxattrRecordsAreNeverOffered)
{
	// Passed as userdata, so it carries data both ways: the init handler reads force and writes
	// setResult. Starting setResult at true makes the check below fail if the handler never runs.
	struct Wants {
		bool setResult = true;
		bool force = false;
	};
	fuse_node_operations ops = recordingOps();
	ops.init = [](void *userdata, fuse_conn_caps *conn) {
		auto *w = static_cast<Wants *>(userdata);
		// The polite request, which must be refused with false. With force set, the handler then
		// writes the bit into want_ext itself, past the setter.
		w->setResult = fuse_set_feature_flag(conn, CAP_SETXATTR_EXT);
		if (w->force)
			conn->want_ext |= CAP_SETXATTR_EXT;
	};

	// the module's INIT carries bit 29, which means case-insensitivity alone
	Wants asked;
	SessionPeer module(ops, &asked);
	ASSERT_EQ(module.init().header.error, 0);
	EXPECT_FALSE(asked.setResult);

	// Wanting a capability that was not offered has to fail the whole handshake, so the INIT reply
	// itself carries -EPROTO.
	Wants forced{true, true};
	LogCapture log;
	SessionPeer insisting(ops, &forced);
	EXPECT_EQ(insisting.init().header.error, -EPROTO);
}

TEST_F(PeerInput, SetxattrFromAnotherPeerIsTheEightByteForm)
{
	fuse_node_operations ops = recordingOps();
	// The setter's answer is ignored here: whatever it returns, the request below must still be
	// read in the short form.
	ops.init = [](void *, fuse_conn_caps *conn) { fuse_set_feature_flag(conn, CAP_SETXATTR_EXT); };
	SessionPeer peer(ops);
	// a 7.40 peer that sets bit 29 as the module does
	ASSERT_EQ(peer.init(7, 40, 1u << 29).header.error, 0);
	// Value length 3, then the flags; the name starts at byte 8 and the value follows its NUL.
	// Read with a 16-byte record, the name would start 8 bytes later, past "user.k", its NUL and
	// the "a", and come out as "bc".
	const uint32_t shortRecord[2] = {3, XATTR_REPLACE};
	EXPECT_EQ(send(peer, FUSE_SETXATTR, bytesOf(shortRecord) + withNul("user.k") + "abc").header.error, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "user.k");
	EXPECT_EQ(calls()[0].name2, "abc");
	EXPECT_EQ(calls()[0].flags, static_cast<uint64_t>(XATTR_REPLACE));
}

// ---- CREATE: the record before 7.12 is flags and mode ----

TEST_F(PeerInput, CreateNameFollowsTheRecordOfThePeersMinor)
{
	struct Case {
		uint32_t minor;
		std::string record;
		uint16_t umask;
	};
	const uint32_t old[2] = {O_RDWR | O_CREAT, 0640};
	const fuse_create_in current{O_RDWR | O_CREAT, 0640, 022, 0};
	// Minors 11 and 12 sit on either side of the change. The 8-byte record has no umask field, so
	// 0 is expected there, while the 16-byte one must deliver 022.
	for (const Case &c : {Case{11, bytesOf(old), 0}, Case{12, bytesOf(current), 022}}) {
		SCOPED_TRACE(c.minor);
		calls().clear();
		SessionPeer peer(recordingOps());
		ASSERT_EQ(peer.init(7, c.minor, 0).header.error, 0);
		// The error is not an early refusal: the checks below require that the create operation
		// was reached once with the parsed fields.
		EXPECT_EQ(send(peer, FUSE_CREATE, c.record + withNul("f")).header.error, -EACCES);
		ASSERT_EQ(calls().size(), 1u);
		EXPECT_EQ(calls()[0].name, "f");
		EXPECT_EQ(calls()[0].number, 0640);
		EXPECT_EQ(calls()[0].fi.flags, O_RDWR | O_CREAT);
		EXPECT_EQ(calls()[0].umask, c.umask);
	}
}

// ---- Sizes a peer asks for ----

fuse_node_operations sizeRecordingOps()
{
	// Replaces just these three handlers; read and getxattr stay as recordingOps() set them. The
	// directory handlers keep the size in flags and listxattr keeps it in number, which is where
	// the tests below look.
	fuse_node_operations ops = recordingOps();
	ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t, fuse_open_info *) {
		record(req, "readdir", ino).flags = size;
		fuse_reply_buf(req, nullptr, 0);
	};
	ops.readdirplus = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t, fuse_open_info *) {
		record(req, "readdirplus", ino).flags = size;
		fuse_reply_buf(req, nullptr, 0);
	};
	ops.listxattr = [](fuse_req_t req, fuse_ino_t ino, size_t size) {
		record(req, "listxattr", ino).number = static_cast<int64_t>(size);
		fuse_reply_xattr(req, 0);
	};
	return ops;
}

fuse_read_in readOf(uint32_t size)
{
	fuse_read_in in{};
	in.size = size;
	return in;
}

TEST_F(PeerInput, ReadSizesAreCappedAtTheReceiveBuffer)
{
	SessionPeer peer(sizeRecordingOps());
	ASSERT_EQ(peer.init(7, 40, 0).header.error, 0);
	// With 4096-byte pages this is 1048576 + 4096 = 1052672, so the 1 << 20 request below still
	// fits and passes unchanged, while 0xFFFFFFFF is cut down.
	const size_t limit = sysconf(_SC_PAGESIZE) * 256 + 4096;
	for (uint32_t opcode : {FUSE_READ, FUSE_READDIR, FUSE_READDIRPLUS}) {
		SCOPED_TRACE(opcode);
		calls().clear();
		EXPECT_EQ(send(peer, opcode, bytesOf(readOf(0xFFFFFFFFu))).header.error, 0);
		ASSERT_EQ(calls().size(), 1u);
		EXPECT_EQ(calls()[0].flags, limit);
		// what fits is handed on as asked, including nothing
		for (uint32_t size : {0u, 4096u, 1u << 20}) {
			// Needed on each round, since the checks read index 0 and expect a single call.
			calls().clear();
			EXPECT_EQ(send(peer, opcode, bytesOf(readOf(size))).header.error, 0);
			ASSERT_EQ(calls().size(), 1u);
			EXPECT_EQ(calls()[0].flags, size);
		}
	}
}

TEST_F(PeerInput, ReadSizesAreCappedAtMaxRead)
{
	fuse_node_operations ops = sizeRecordingOps();
	// The limit is given twice with the same value, in the init handler and as a mount option. The
	// 1 << 20 request would fit the receive buffer, so getting 8192 shows that max_read is the cap
	// that applied.
	ops.init = [](void *, fuse_conn_caps *conn) { conn->max_read = 8192; };
	SessionPeer peer(ops, nullptr, {"-o", "max_read=8192"});
	ASSERT_EQ(peer.init(7, 40, 0).header.error, 0);
	for (uint32_t opcode : {FUSE_READ, FUSE_READDIR, FUSE_READDIRPLUS}) {
		SCOPED_TRACE(opcode);
		calls().clear();
		EXPECT_EQ(send(peer, opcode, bytesOf(readOf(1u << 20))).header.error, 0);
		ASSERT_EQ(calls().size(), 1u);
		EXPECT_EQ(calls()[0].flags, 8192u);
	}
}

TEST_F(PeerInput, XattrSizesAreCappedAtTheAttributeMaximum)
{
	// 33554431. The signed 64-bit type lets it be compared with uint32_t sizes and with the
	// recorded number without wrapping.
	constexpr int64_t kMax = (int64_t{1} << 25) - 1;
	SessionPeer peer(sizeRecordingOps());
	ASSERT_EQ(peer.init().header.error, 0);
	for (uint32_t size : {0xFFFFFFFFu, 0u, 4096u}) {
		SCOPED_TRACE(size);
		calls().clear();
		const fuse_getxattr_in get{size, 0, 0, 0};
		EXPECT_EQ(send(peer, FUSE_GETXATTR, bytesOf(get) + withNul("user.k")).header.error, 0);
		// The same record with no name after it. The order matters: the getxattr call is checked
		// at index 0 and this one at index 1.
		EXPECT_EQ(send(peer, FUSE_LISTXATTR, bytesOf(get)).header.error, 0);
		ASSERT_EQ(calls().size(), 2u);
		const int64_t expected = size > kMax ? kMax : size;
		EXPECT_EQ(calls()[0].number, expected);
		EXPECT_EQ(calls()[1].number, expected);
	}
}

} // namespace
} // namespace orvelfs3::test
