// INIT: agreeing the protocol, the capabilities and the buffer sizes.
#include <cerrno>
#include <cstring>

#include "Handlers.h"
#include "PageSize.h"
#include "Reply.h"
#include "Request.h"
#include "Session.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

// Answers INIT by turning the peer's flag bits into capability bits, choosing defaults, letting
// the file system's init() adjust them, and turning the result back into reply bits. The tables
// drive both translations, since the library numbers some capabilities differently from the wire.
// Offered bits must be filled in before a want is set, because the setters refuse what is not
// offered. The session keeps a copy of the wanted bits, which later shows whether init() changed
// the 32-bit or the 64-bit field. The buffer size is settled last, from the final max_write.
constexpr uint64_t bit(unsigned n)
{
	// The 64-bit literal matters: the tables shift by up to 38.
	return 1ULL << n;
}

// One translation step: if bit `from` is set in the source word, bit `to` is set in the target.
struct BitMap {
	unsigned from;
	unsigned to;
};

// Peer INIT bits (32 and up from flags2) that the library offers unchanged.
constexpr unsigned kSameBits[] = {0, 1, 3, 4, 6, 10, 12, 13, 14, 15, 16, 17, 18};

// Peer bit 29 is never offered as extended setxattr records (27): the module
// means case-insensitivity by it, and the SETXATTR form follows the peer's
// protocol alone.
constexpr BitMap kPeerToCapable[] = {
	{19, 20}, {20, 19}, {23, 23}, {24, 24}, {25, 25}, {28, 21}, {35, 26}, {36, 28}, {37, 29}, {38, 30},
};

// Read in addition to the table above, so peer bit 23 sets both capability 23 and Darwin bit 2.
// Peer bits 25 and 26 share Darwin bit 3; either one is enough to offer it.
constexpr BitMap kPeerToDarwin[] = {
	{23, 2}, {24, 0}, {25, 3}, {26, 3}, {27, 4}, {29, 1}, {30, 5},
};

// Differs from kSameBits: 17 is offered but not sent back, while 23 and 25 are sent back.
constexpr unsigned kSameReplyBits[] = {0, 1, 3, 4, 6, 10, 12, 13, 14, 15, 16, 18, 23, 25};

// The way back for kPeerToCapable: peer bit 28 became capability 21, and a wanted 21 goes out as
// bit 28 again.
constexpr BitMap kWantToReply[] = {
	{19, 20}, {20, 19}, {21, 28}, {28, 36}, {29, 37}, {30, 38},
};

// Darwin bit 3 goes out as both 25 and 26. Darwin bit 5 has no entry because doInit decides reply
// bit 30 itself.
constexpr BitMap kDarwinToReply[] = {
	{0, 24}, {1, 29}, {2, 23}, {3, 25}, {3, 26}, {4, 27},
};

// Adding the headroom gives 0xFFFFEFFF + 0x1000 = 0xFFFFFFFF, so the buffer size still fits 32
// bits.
constexpr uint32_t kMaxWriteCeiling = 0xFFFFEFFFu;
constexpr size_t kMinBufferSize = 8192;
constexpr size_t kBufferHeadroom = 4096;

// Only adds bits, so doInit clears capable_ext before calling it.
void mapPeerFlags(uint64_t peer, uint32_t minor, fuse_conn_caps &conn)
{
	for (unsigned b : kSameBits)
		if (peer & bit(b))
			conn.capable_ext |= bit(b);
	for (const BitMap &m : kPeerToCapable)
		if (peer & bit(m.from))
			conn.capable_ext |= bit(m.to);
	// Follows from the protocol minor; no flag bit announces it.
	if (minor >= 38)
		conn.capable_ext |= CAP_EXPIRE_ONLY;
	for (const BitMap &m : kPeerToDarwin)
		if (peer & bit(m.from))
			conn.darwin_capable |= bit(m.to);
}

uint64_t replyFlags(const fuse_conn_caps &conn)
{
	// Set whatever the wants are; doInit fills in max_write and max_pages to go with them.
	uint64_t flags = FUSE_INIT_BIG_WRITES | FUSE_INIT_MAX_PAGES;
	for (unsigned b : kSameReplyBits)
		if (conn.want_ext & bit(b))
			flags |= bit(b);
	for (const BitMap &m : kWantToReply)
		if (conn.want_ext & bit(m.from))
			flags |= bit(m.to);
	for (const BitMap &m : kDarwinToReply)
		if (conn.darwin_want & bit(m.from))
			flags |= bit(m.to);
	return flags;
}

// Wants set only where the peer offers them.
void setDefaultWants(fuse_lowlevel_session *se)
{
	fuse_conn_caps &conn = se->conn();
	const fuse_node_operations &op = se->op;
	// The setters refuse a flag that is not offered and the result is dropped, so a default never
	// makes unofferedWants fail the session.
	auto want = [&](uint64_t flag) { fuse_set_feature_flag(&conn, flag); };
	auto wantDarwin = [&](uint64_t flag) { fuse_darwin_set_feature_flag(&conn, flag); };

	want(CAP_ASYNC_READ);
	want(CAP_AUTO_INVAL_DATA);
	want(CAP_ASYNC_DIO);
	want(CAP_IOCTL_DIR);
	want(CAP_ATOMIC_O_TRUNC);
	if (op.write_buf)
		want(CAP_SPLICE_READ);
	// Both operations are needed: a peer that leaves locks to the file system sends queries as
	// well as changes.
	if (op.getlk && op.setlk)
		want(CAP_POSIX_LOCKS);
	if (op.flock)
		want(CAP_FLOCK_LOCKS);
	if (op.readdirplus) {
		want(CAP_READDIRPLUS);
		// The automatic mode mixes plain and plus reads, so it needs both operations.
		if (op.readdir)
			want(CAP_READDIRPLUS_AUTO);
	}
	wantDarwin(se->darwinExtensions() ? DARWIN_CAP_EXTENDED_ACCESS : DARWIN_CAP_CASE_INSENSITIVE);
	wantDarwin(bit(0));
	wantDarwin(bit(3));
	if (op.fallocate)
		wantDarwin(DARWIN_CAP_ALLOCATE);
	if (op.setvolname)
		wantDarwin(DARWIN_CAP_VOLUME_RENAME);
}

// Bits wanted but not offered, library bits first.
uint64_t unofferedWants(const fuse_conn_caps &conn)
{
	// One word at a time is enough, as the caller only tests for non-zero and logs the value.
	if (uint64_t extra = conn.want_ext & ~conn.capable_ext)
		return extra;
	return conn.darwin_want & ~conn.darwin_capable;
}

void failInit(fuse_request *req, fuse_lowlevel_session *se)
{
	// The peer gets EPROTO, and the stored -EPROTO is what the session loop returns once
	// sessionExit has stopped it.
	replyErrorRaw(req, EPROTO);
	se->error = -EPROTO;
	sessionExit(se);
}

} // namespace

void doInit(fuse_request *req, uint64_t, const RequestBody &body)
{
	fuse_lowlevel_session *se = req->se;
	fuse_conn_caps &conn = se->conn();
	size_t bufsize = se->bufsize.load();
	const bool reallocable = se->buf_reallocable.load();

	// Major and minor are the first eight bytes and are read alone, because an older or newer peer
	// may send a body of another size.
	const auto head = body.record<uint64_t>();
	if (!head)
		return void(replyErrorRaw(req, EIO));
	uint32_t version[2];
	std::memcpy(version, &*head, sizeof(version));
	const uint32_t major = version[0];
	const uint32_t minor = version[1];
	// The full record is required only for 7.6 and later. Each later use of `in` sits behind the
	// same test, so it is never read when absent.
	const auto in = body.record<fuse_init_in>();
	if (major == 7 && minor >= 6 && !in)
		return void(replyErrorRaw(req, EIO));

	if (se->debug) {
		fuse_log(FUSE_LOG_DEBUG, "INIT: %u.%u\n", major, minor);
		if (major == 7 && minor >= 6) {
			fuse_log(FUSE_LOG_DEBUG, "flags=0x%08x\n", in->flags);
			fuse_log(FUSE_LOG_DEBUG, "max_readahead=0x%08x\n", in->max_readahead);
		}
	}

	conn.proto_major = major;
	conn.proto_minor = minor;
	conn.capable_ext = 0;
	conn.want_ext = 0;
	fuse_init_out_ext out{};
	out.major = FUSE_KERNEL_VERSION;
	out.minor = FUSE_LIBRARY_MINOR_VERSION;

	if (major < 7) {
		fuse_log(FUSE_LOG_ERR, "fuse: unsupported protocol version: %u.%u\n", major, minor);
		return void(replyErrorRaw(req, EPROTO));
	}
	if (major > 7) {
		// the peer retries with our major; we stay uninitialised until then
		se->got_init = 0;
		return void(replyOk(req, &out, sizeof(out)));
	}

	bool peerSentFlags2 = false;
	if (minor < 6) {
		conn.max_readahead = 0;
	} else {
		// The smaller of the two sides' values wins.
		if (in->max_readahead < conn.max_readahead)
			conn.max_readahead = in->max_readahead;
		uint64_t peer = in->flags | FUSE_INIT_MAX_PAGES;
		// The second word counts only if the flag is set and the body is long enough to hold it.
		// Its bit 3 becomes peer bit 35, which kPeerToCapable turns into capability 26.
		if (in->flags & FUSE_INIT_EXT) {
			if (const auto ext = body.record<uint32_t>(offsetof(fuse_init_in_ext, flags2))) {
				peer |= static_cast<uint64_t>(*ext) << 32;
				peerSentFlags2 = true;
			}
		}
		mapPeerFlags(peer, minor, conn);
	}
	// Must come before setDefaultWants, which asks for this capability.
	if (minor >= 18)
		conn.capable_ext |= CAP_IOCTL_DIR;

	// Cleared together with the conn fields so that both copies start equal;
	// fuse_convert_to_conn_want_ext depends on that.
	se->want = 0;
	se->want_ext = 0;
	conn.want = 0;
	setDefaultWants(se);

	// Set before init() so that the file system can override it.
	conn.time_gran = 1;
	se->got_init = 1;

	if (se->op.init) {
		// The low half, for a file system that reads the 32-bit field.
		conn.capable = static_cast<uint32_t>(conn.capable_ext);
		se->in_init = true;
		se->op.init(se->userdata, &conn);
		se->in_init = false;
		// init() may have written either want field directly; this brings them together before the
		// checks below.
		fuse_convert_to_conn_want_ext(&conn);
	}

	// Direct writes to the want fields bypass the setters' test, so the offer is checked again
	// here.
	if (uint64_t extra = unofferedWants(conn)) {
		fuse_log(FUSE_LOG_ERR, "fuse: unknown connection 'want' flags: 0x%08lx\n", static_cast<unsigned long>(extra));
		return failInit(req, se);
	}
	if (conn.max_read != se->mount_opts.max_read) {
		fuse_log(FUSE_LOG_ERR,
			 "fuse: error: init() and fuse_session_new() requested different maximum read size (%u vs %u)\n",
			 conn.max_read, se->mount_opts.max_read);
		return failInit(req, se);
	}

	// Also keeps the subtraction below from wrapping: at least 8192 - 4096 = 4096 bytes remain for
	// a write.
	if (bufsize < kMinBufferSize) {
		fuse_log(FUSE_LOG_ERR, "fuse: warning: buffer size too small: %zu\n", bufsize);
		bufsize = kMinBufferSize;
	}
	// A buffer that cannot be reallocated limits max_write to what it holds. With 1 MiB + 4096
	// bytes, a max_write of 2 MiB is cut to 1 MiB.
	const uint64_t ceiling = reallocable ? kMaxWriteCeiling : bufsize - kBufferHeadroom;
	if (conn.max_write > ceiling)
		conn.max_write = static_cast<uint32_t>(ceiling);
	se->bufsize = static_cast<uint64_t>(conn.max_write) + kBufferHeadroom;

	out.max_readahead = conn.max_readahead;
	out.max_write = conn.max_write;
	// Rounds up to whole pages: 1 MiB with 16 KiB pages gives 1048575 / 16384 + 1 = 64.
	out.max_pages = static_cast<uint16_t>((conn.max_write - 1) / pageSize() + 1);
	if (minor >= 13) {
		// The reply fields are 16 bits wide, so the value is cut to 65535 rather than truncated.
		// The threshold may not exceed it, and zero means three quarters: 12 gives 9.
		if (conn.max_background >= (1u << 16))
			conn.max_background = (1u << 16) - 1;
		if (conn.congestion_threshold > conn.max_background)
			conn.congestion_threshold = conn.max_background;
		if (!conn.congestion_threshold)
			conn.congestion_threshold = conn.max_background * 3 / 4;
		out.max_background = static_cast<uint16_t>(conn.max_background);
		out.congestion_threshold = static_cast<uint16_t>(conn.congestion_threshold);
	}
	if (minor >= 23)
		out.time_gran = conn.time_gran;
	if (conn.want_ext & CAP_PASSTHROUGH)
		out.max_stack_depth = conn.max_stack_depth + 1;

	uint64_t flags = replyFlags(conn);
	// Bit 30 is the second flags word only for a peer whose body carried
	// one; to others it says that the volume may be renamed.
	if (peerSentFlags2)
		flags |= FUSE_INIT_EXT;
	else if (conn.darwin_want & DARWIN_CAP_VOLUME_RENAME)
		flags |= INIT_VOLUME_RENAME;
	// Reply bit 36, for instance, leaves as bit 4 of flags2.
	out.flags = static_cast<uint32_t>(flags);
	out.flags2 = static_cast<uint32_t>(flags >> 32);

	if (se->debug) {
		fuse_log(FUSE_LOG_DEBUG, "   INIT: %u.%u\n", out.major, out.minor);
		fuse_log(FUSE_LOG_DEBUG, "   flags=0x%08x\n", out.flags);
		fuse_log(FUSE_LOG_DEBUG, "   max_readahead=0x%08x\n", out.max_readahead);
		fuse_log(FUSE_LOG_DEBUG, "   max_write=0x%08x\n", out.max_write);
		fuse_log(FUSE_LOG_DEBUG, "   max_background=%i\n", out.max_background);
		fuse_log(FUSE_LOG_DEBUG, "   congestion_threshold=%i\n", out.congestion_threshold);
		fuse_log(FUSE_LOG_DEBUG, "   time_gran=%u\n", out.time_gran);
		if (conn.want_ext & CAP_PASSTHROUGH)
			fuse_log(FUSE_LOG_DEBUG, "   max_stack_depth=%u\n", out.max_stack_depth);
	}

	// Older peers expect a shorter record, so fields past its end are cut off: 7.4 gets the
	// shortest form, 7.22 the middle one.
	size_t size = sizeof(out);
	if (minor < 5)
		size = FUSE_COMPAT_INIT_OUT_SIZE;
	else if (minor < 23)
		size = FUSE_COMPAT_22_INIT_OUT_SIZE;
	replyOk(req, &out, size);
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

// Updates the session's copy along with conn, so that a later difference means a direct write.
// Pass one flag at a time, since a single offered bit satisfies the test. Flags from bit 32 up
// reach only the 64-bit fields.
bool fuse_set_feature_flag(struct fuse_conn_caps *conn, uint64_t flag)
{
	if (!(conn->capable_ext & flag))
		return false;
	fuse_lowlevel_session *se = sessionOf(conn);
	conn->want_ext |= flag;
	conn->want |= static_cast<uint32_t>(flag);
	se->want |= static_cast<uint32_t>(flag);
	se->want_ext |= flag;
	return true;
}

// Needs no offer test, as clearing an unset bit changes nothing.
void fuse_unset_feature_flag(struct fuse_conn_caps *conn, uint64_t flag)
{
	fuse_lowlevel_session *se = sessionOf(conn);
	conn->want_ext &= ~flag;
	conn->want &= ~static_cast<uint32_t>(flag);
	se->want &= ~static_cast<uint32_t>(flag);
	se->want_ext &= ~flag;
}

// Tells whether the peer offers the flag, not whether it is wanted.
bool fuse_get_feature_flag(struct fuse_conn_caps *conn, uint64_t flag)
{
	return conn->capable_ext & flag;
}

// Darwin flags have a single field, so there is no session copy to keep in step.
bool fuse_darwin_set_feature_flag(struct fuse_conn_caps *conn, uint64_t flag)
{
	if (!(conn->darwin_capable & flag))
		return false;
	conn->darwin_want |= flag;
	return true;
}

void fuse_darwin_unset_feature_flag(struct fuse_conn_caps *conn, uint64_t flag)
{
	conn->darwin_want &= ~flag;
}

bool fuse_darwin_get_feature_flag(struct fuse_conn_caps *conn, uint64_t flag)
{
	return conn->darwin_capable & flag;
}

// Finds which field was changed by comparing with the session's copy. If want is untouched or
// already agrees, it is taken from want_ext. If only want changed, say from 0x1 to 0x9, it
// replaces the low half of want_ext and the high half stays. If both changed and disagree, neither
// is altered and -EINVAL is returned.
int fuse_convert_to_conn_want_ext(struct fuse_conn_caps *conn)
{
	fuse_lowlevel_session *se = sessionOf(conn);
	const uint32_t low = static_cast<uint32_t>(conn->want_ext);
	if (conn->want == se->want || conn->want == low) {
		conn->want = low;
		return 0;
	}
	if (conn->want_ext == se->want_ext) {
		conn->want_ext = (conn->want_ext & ~0xFFFFFFFFULL) | conn->want;
		return 0;
	}
	fuse_log(FUSE_LOG_ERR,
		 "%s: Both conn->want_ext and conn->want are set.\nwant=%x, want_ext=%lx, se->want=%lx se->want_ext=%lx\n",
		 "fuse_convert_to_conn_want_ext", conn->want, static_cast<unsigned long>(conn->want_ext),
		 static_cast<unsigned long>(se->want), static_cast<unsigned long>(se->want_ext));
	return -EINVAL;
}

} // extern "C"
