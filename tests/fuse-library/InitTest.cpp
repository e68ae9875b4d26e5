// INIT negotiation as the module and other peers drive it over the socket.
#include <functional>

#include "SessionPeer.h"

namespace orvelfs3::test {
namespace {

// Passed to the session as userdata, so it must be declared before the SessionPeer that uses it.
// An empty onInit makes the hook just record conn. Tests read conn after init returns, but only
// while the peer that supplied it is still in scope.
struct InitHooks {
	std::function<void(fuse_conn_caps *)> onInit;
	fuse_conn_caps *conn = nullptr;
};

void hookInit(void *userdata, fuse_conn_caps *conn)
{
	auto *hooks = static_cast<InitHooks *>(userdata);
	// Stored before onInit runs, so the pointer is recorded whatever the callback does.
	hooks->conn = conn;
	if (hooks->onInit)
		hooks->onInit(conn);
}

// The body is never the point: filling this slot in the operations table is what makes the module
// case expect bit 30 in the answer.
void setvolname(fuse_req_t req, const char *)
{
	fuse_reply_err(req, 0);
}

fuse_node_operations opsWithInit()
{
	fuse_node_operations ops{};
	ops.init = hookInit;
	return ops;
}

// n must stay below 32, since the shift is done on a 32-bit unsigned value.
constexpr uint32_t bitOf(unsigned n)
{
	return 1u << n;
}

// Always answered: bits 5 and 22; the Darwin defaults without the
// extensions, as the module offers them: 24, 25, 26 and 29.
constexpr uint32_t kModuleDefaultFlags = bitOf(5) | bitOf(22) | bitOf(24) | bitOf(25) | bitOf(26) | bitOf(29);

// One set-up of the file system side; the peer's request is the same for each case, so a
// difference in expectedFlags comes from these two switches.
struct InitCase {
	const char *name;
	bool darwinExtensions;
	bool withSetvolname;
	uint32_t expectedFlags;
};

class ModuleInit : public testing::TestWithParam<InitCase> {};

TEST_P(ModuleInit, AnswersTheModulesInitWithThe7_19Form)
{
	const InitCase &c = GetParam();
	InitHooks hooks;
	fuse_node_operations ops = opsWithInit();
	if (c.withSetvolname)
		ops.setvolname = setvolname;
	// The extensions are switched on through the version record given to the session, not through
	// the operations table or the mount arguments.
	const fuse_version_record version{3, 17, 4, c.darwinExtensions ? FUSE_DARWIN_FLAG_EXTENSIONS : 0u};
	SessionPeer peer(ops, &hooks, {}, &version);

	Reply reply = peer.init(7, 19, FUSE_MODULE_INIT_FLAGS);

	EXPECT_EQ(reply.header.error, 0);
	EXPECT_EQ(reply.header.unique, 1u);
	// Asserted, not expected, so that a body of another length is never decoded as fuse_init_out
	// below.
	ASSERT_EQ(reply.body.size(), 24u);
	const auto out = reply.as<fuse_init_out>();
	EXPECT_EQ(out.major, 7u);
	// The answer carries the library's own minor, 40, while conn further down keeps the peer's 19.
	// The peer's minor still decides the length of the body.
	EXPECT_EQ(out.minor, 40u);
	EXPECT_EQ(out.flags, c.expectedFlags) << std::hex << out.flags;
	EXPECT_EQ(out.max_readahead, 0x01000000u);
	EXPECT_EQ(out.max_write, 1u << 20);
	EXPECT_EQ(out.max_background, 0u);
	EXPECT_EQ(out.congestion_threshold, 0u);

	ASSERT_NE(hooks.conn, nullptr);
	EXPECT_EQ(hooks.conn->proto_major, 7u);
	EXPECT_EQ(hooks.conn->proto_minor, 19u);
	// bit 29 of the module means case-insensitivity, never extended setxattr records (27)
	EXPECT_EQ(hooks.conn->capable_ext, bitOf(11) | bitOf(23) | bitOf(24) | bitOf(25));
	// 0x2F is bits 0, 1, 2, 3 and 5. Bit 4 (0x10) is left out, and it is the bit that
	// AnUnofferedDarwinWantEndsTheSession asks for.
	EXPECT_EQ(hooks.conn->darwin_capable, 0x2Fu);
	EXPECT_EQ(hooks.conn->time_gran, 1u);
}

// The defaults add up to 0x27400020. Bit 30 makes that 0x67400020 for setvolname; dropping bit 29
// and adding bit 23 makes it 0x07C00020 for darwin.
INSTANTIATE_TEST_SUITE_P(
	Wants, ModuleInit,
	testing::Values(InitCase{"plain", false, false, kModuleDefaultFlags},
			// volume renaming is answered only for a file system that renames
			InitCase{"setvolname", false, true, kModuleDefaultFlags | bitOf(30)},
			// with the extensions: extended access in place of case-insensitivity
			InitCase{"darwin", true, false, (kModuleDefaultFlags & ~bitOf(29)) | bitOf(23)}),
	[](const testing::TestParamInfo<InitCase> &info) { return std::string(info.param.name); });

struct SizeCase {
	uint32_t minor;
	size_t replySize;
};

class InitReplySize : public testing::TestWithParam<SizeCase> {};

TEST_P(InitReplySize, FollowsThePeersMinor)
{
	SessionPeer peer(fuse_node_operations{});
	Reply reply = peer.init(7, GetParam().minor, 0);
	EXPECT_EQ(reply.header.error, 0);
	ASSERT_EQ(reply.body.size(), GetParam().replySize);
	// Just the two version words are copied, because the shortest reply, 8 bytes, holds nothing
	// more.
	uint32_t version[2];
	std::memcpy(version, reply.body.data(), sizeof(version));
	EXPECT_EQ(version[0], 7u);
	EXPECT_EQ(version[1], 40u);
	// time_gran lies beyond the 24-byte form, so it can be checked only in the 64-byte one.
	if (GetParam().replySize == 64) {
		EXPECT_EQ(reply.as<fuse_init_out_ext>().time_gran, 1u);
	}
}

// The minors sit on both sides of each change of length: 4 to 5 goes from 8 to 24 bytes, 22 to 23
// from 24 to 64.
INSTANTIATE_TEST_SUITE_P(Minors, InitReplySize,
			 testing::Values(SizeCase{4, 8}, SizeCase{5, 24}, SizeCase{22, 24}, SizeCase{23, 64},
					 SizeCase{40, 64}));

TEST(InitVersions, MajorAboveSevenGetsTheLongFormAndMayRetry)
{
	SessionPeer peer(fuse_node_operations{});
	Reply first = peer.init(8, 0, 0, 1);
	EXPECT_EQ(first.header.error, 0);
	ASSERT_EQ(first.body.size(), 64u);
	// Zero-filled, so the memcmp also proves that everything after the version is zero: no flags
	// or limits are settled with a major of 8.
	fuse_init_out_ext expected{};
	expected.major = 7;
	expected.minor = 40;
	EXPECT_EQ(std::memcmp(first.body.data(), &expected, sizeof(expected)), 0);

	// Same session, new unique: the first answer did not complete the negotiation, so the peer can
	// come back with major 7.
	Reply second = peer.init(7, 19, FUSE_MODULE_INIT_FLAGS, 2);
	EXPECT_EQ(second.header.error, 0);
	EXPECT_EQ(second.body.size(), 24u);
}

TEST(InitVersions, MajorBelowSevenIsRefusedAndTheSessionStaysUninitialised)
{
	LogCapture log;
	SessionPeer peer(fuse_node_operations{});
	Reply reply = peer.init(6, 9, 0, 1);
	EXPECT_EQ(reply.header.error, -EPROTO);
	EXPECT_TRUE(reply.body.empty());
	EXPECT_NE(log.lines().find("fuse: unsupported protocol version: 6.9\n"), std::string::npos);
	EXPECT_FALSE(fuse_session_exited(peer.session()));

	// Until an INIT succeeds other requests get -EIO, yet the refused one has not used up the
	// session, as the next line shows.
	EXPECT_EQ(peer.request(FUSE_GETATTR, 2, nullptr, 0, 1).header.error, -EIO);
	EXPECT_EQ(peer.init(7, 19, FUSE_MODULE_INIT_FLAGS, 3).header.error, 0);
}

TEST(InitWants, AnUnofferedWantEndsTheSession)
{
	LogCapture log;
	InitHooks hooks;
	hooks.onInit = [](fuse_conn_caps *conn) { conn->want_ext |= CAP_SPLICE_MOVE; };
	SessionPeer peer(opsWithInit(), &hooks);

	Reply reply = peer.init();
	EXPECT_EQ(reply.header.error, -EPROTO);
	EXPECT_TRUE(reply.body.empty());
	// Unlike a refused major version, a bad want is final: the session is marked as exited.
	EXPECT_TRUE(fuse_session_exited(peer.session()));
	EXPECT_NE(log.lines().find("fuse: unknown connection 'want' flags: 0x00000100\n"), std::string::npos);
}

TEST(InitWants, AnUnofferedDarwinWantEndsTheSession)
{
	LogCapture log;
	InitHooks hooks;
	hooks.onInit = [](fuse_conn_caps *conn) { conn->darwin_want |= DARWIN_CAP_ALLOCATE; };
	SessionPeer peer(opsWithInit(), &hooks);

	EXPECT_EQ(peer.init().header.error, -EPROTO);
	EXPECT_NE(log.lines().find("fuse: unknown connection 'want' flags: 0x00000010\n"), std::string::npos);
}

TEST(InitWants, FeatureFlagsChangeOnlyOfferedWants)
{
	InitHooks hooks;
	// Both start at the opposite of the expected result, so the test fails if the hook never runs.
	bool setUnoffered = true;
	bool setOffered = false;
	hooks.onInit = [&](fuse_conn_caps *conn) {
		const uint64_t before = conn->want_ext;
		setUnoffered = fuse_set_feature_flag(conn, CAP_SPLICE_MOVE);
		EXPECT_EQ(conn->want_ext, before);
		setOffered = fuse_set_feature_flag(conn, CAP_NO_OPENDIR_SUPPORT);
		// The setter has to keep the 64-bit want_ext and the 32-bit want in step.
		EXPECT_TRUE(conn->want_ext & CAP_NO_OPENDIR_SUPPORT);
		EXPECT_TRUE(conn->want & CAP_NO_OPENDIR_SUPPORT);
	};
	SessionPeer peer(opsWithInit(), &hooks);
	Reply reply = peer.init();
	EXPECT_FALSE(setUnoffered);
	EXPECT_TRUE(setOffered);
	EXPECT_EQ(reply.header.error, 0);
}

TEST(InitWants, LegacyWantChangesAreCarriedIntoWantExt)
{
	InitHooks hooks;
	// Only the 32-bit field is touched, while the check after init reads want_ext, so the cleared
	// bit must have been carried across.
	hooks.onInit = [](fuse_conn_caps *conn) { conn->want &= ~static_cast<uint32_t>(CAP_ASYNC_READ); };
	SessionPeer peer(opsWithInit(), &hooks);
	EXPECT_EQ(peer.init(7, 40, 1u /* async read offered */).header.error, 0);
	ASSERT_NE(hooks.conn, nullptr);
	EXPECT_FALSE(hooks.conn->want_ext & CAP_ASYNC_READ);
}

TEST(InitLimits, BackgroundLimitsAreCappedFromMinor13)
{
	InitHooks hooks;
	hooks.onInit = [](fuse_conn_caps *conn) {
		conn->max_background = 70000;
		// Zero asks for a derived threshold, three quarters of the background limit.
		conn->congestion_threshold = 0;
	};
	{
		SessionPeer peer(opsWithInit(), &hooks);
		const auto out = peer.init(7, 19, 0).as<fuse_init_out>();
		EXPECT_EQ(out.max_background, 65535u);
		// 65535 * 3 / 4 rounds down to 49151. Taken from the uncapped 70000 it would be 52500, so
		// the cap has to come first.
		EXPECT_EQ(out.congestion_threshold, 49151u);
		EXPECT_EQ(hooks.conn->max_background, 65535u);
	}
	{
		SessionPeer peer(opsWithInit(), &hooks);
		const auto out = peer.init(7, 12, 0).as<fuse_init_out>();
		EXPECT_EQ(out.max_background, 0u);
		EXPECT_EQ(out.congestion_threshold, 0u);
		// Below minor 13 the limits are neither sent nor capped, so the hook's value stays as it
		// was.
		EXPECT_EQ(hooks.conn->max_background, 70000u);
	}
}

TEST(InitLimits, MaxReadMustMatchTheMountOption)
{
	LogCapture log;
	InitHooks hooks;
	// Setting the field is not enough: it must equal the max_read mount option, which counts as 0
	// when absent.
	hooks.onInit = [](fuse_conn_caps *conn) { conn->max_read = 4096; };
	SessionPeer mismatch(opsWithInit(), &hooks);
	EXPECT_EQ(mismatch.init().header.error, -EPROTO);
	EXPECT_NE(log.lines().find("requested different maximum read size (4096 vs 0)"), std::string::npos);

	SessionPeer matching(opsWithInit(), &hooks, {"-o", "max_read=4096"});
	EXPECT_EQ(matching.init().header.error, 0);

	// A file system that leaves it alone mounts with the option, and its init sees the value.
	InitHooks untouched;
	std::uint32_t seen = 0;
	untouched.onInit = [&seen](fuse_conn_caps *conn) { seen = conn->max_read; };
	SessionPeer optionOnly(opsWithInit(), &untouched, {"-o", "max_read=131072"});
	EXPECT_EQ(optionOnly.init().header.error, 0);
	EXPECT_EQ(seen, 131072u);
	SessionPeer changed(opsWithInit(), &hooks, {"-o", "max_read=8192"});
	EXPECT_EQ(changed.init().header.error, -EPROTO);
}

TEST(InitLongForm, SecondFlagsWordIsReadOnlyWhenTheBodyHoldsIt)
{
	InitHooks hooks;
	hooks.onInit = [](fuse_conn_caps *conn) {
		conn->max_stack_depth = 2;
		EXPECT_TRUE(fuse_set_feature_flag(conn, CAP_PASSTHROUGH));
	};
	SessionPeer peer(opsWithInit(), &hooks);
	fuse_init_in_ext in{};
	in.major = 7;
	in.minor = 40;
	in.flags = FUSE_INIT_EXT;
	// Bit 37 of the combined flags is bit 5 of the second word, 0x20. FUSE_INIT_EXT in flags
	// announces that word.
	in.flags2 = 1u << (37 - 32); // offers pass-through
	Reply reply = peer.request(FUSE_INIT, 1, &in, sizeof(in));
	ASSERT_EQ(reply.body.size(), 64u);
	const auto out = reply.as<fuse_init_out_ext>();
	EXPECT_TRUE(out.flags & FUSE_INIT_EXT);
	EXPECT_EQ(out.flags2, 1u << (37 - 32));
	// The answer is one more than the depth of 2 set by the hook.
	EXPECT_EQ(out.max_stack_depth, 3u);
}

} // namespace
} // namespace orvelfs3::test

namespace orvelfs3::test {
namespace {

TEST(InitDebug, TracesBothSidesOfTheNegotiation)
{
	LogCapture log;
	SessionPeer peer(fuse_node_operations{}, nullptr, {"-d"});
	ASSERT_EQ(peer.init().header.error, 0);
	const std::string lines = log.lines();
	// The three leading spaces mark the reply's lines. 0x27400020 is kModuleDefaultFlags, and
	// outsize 40 is the 16-byte header plus the 24-byte body.
	for (const char *line : {"INIT: 7.19\n", "flags=0x67800000\n", "max_readahead=0x01000000\n", "   INIT: 7.40\n",
				 "   flags=0x27400020\n", "   max_readahead=0x01000000\n", "   max_write=0x00100000\n",
				 "   max_background=0\n", "   congestion_threshold=0\n", "   time_gran=0\n",
				 "   unique: 1, success, outsize: 40\n"})
		EXPECT_NE(lines.find(line), std::string::npos) << line;
	EXPECT_EQ(lines.find("max_stack_depth"), std::string::npos);

	// An INIT without a body is answered with -EIO and a bare header, hence outsize 16.
	peer.request(FUSE_INIT, 2, nullptr, 0);
	EXPECT_NE(log.lines().find("   unique: 2, error: -5 (Input/output error), outsize: 16\n"), std::string::npos);
}

} // namespace
} // namespace orvelfs3::test
