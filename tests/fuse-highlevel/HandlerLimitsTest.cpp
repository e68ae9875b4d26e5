// Handlers against file systems that answer more than was asked, served in
// the test's own process over a socket pair; and the lock list on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZVChannel/fuse_wire.h"
#include "highlevel/Instance.h"
#include "highlevel/LockList.h"
#include "PollHandle.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3::test {
namespace {

// One read takes one whole request, because the socket keeps message boundaries.
ssize_t plainRead(int fd, void *buf, size_t size, void *)
{
	return read(fd, buf, size);
}

// Sends header and body in a single call, so the peer receives them as one message.
ssize_t plainWritev(int fd, struct iovec *iov, int count, void *)
{
	return writev(fd, iov, count);
}

// One reply taken apart: error is the header's value, zero or a negative errno, and body holds the
// bytes after the header.
struct Answer {
	int32_t error = 0;
	std::vector<char> body;
};

// An instance whose requests the test writes and whose replies it reads.
class InstancePeer {
public:
	explicit InstancePeer(const fuse_path_operations &ops, std::vector<std::string> options = {})
	{
		int fds[2];
		// SOCK_SEQPACKET keeps each message whole, as the FUSE device does; on a byte stream one
		// read could return part of a request or two at once.
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
			throw std::runtime_error("socketpair");
		peer_ = fds[0];
		std::vector<std::string> strings{"testfs"};
		strings.insert(strings.end(), options.begin(), options.end());
		// The pointers refer into strings, which must not change from here on. The closing null is
		// not part of the count given to the library.
		std::vector<char *> argv;
		for (std::string &s : strings)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		// The zero marks the arguments as not allocated by the library. If parsing replaces them
		// with a copy of its own, fuse_opt_free_args releases that copy.
		fuse_arg_vector args{static_cast<int32_t>(strings.size()), argv.data(), 0};
		f_ = fuse_new_31(&args, &ops, sizeof(ops), nullptr);
		fuse_opt_free_args(&args);
		static const fuse_custom_io_ops io{plainWritev, plainRead, nullptr, nullptr, nullptr};
		if (!f_ || fuse_session_custom_io_317(fuse_get_session(f_), &io, sizeof(io), fds[1]) != 0)
			throw std::runtime_error("instance");
		// A session has to agree on the protocol, offered here as 7.19, before it serves other
		// requests, so INIT goes out while constructing.
		fuse_init_in init{7, 19, 0x01000000u, 0x67800000u};
		request(FUSE_INIT, 0, &init, sizeof(init));
	}

	// The instance goes first, while the peer's end is still open. The receive buffer was
	// allocated by the library and reused for each request, so it is freed once, here.
	~InstancePeer()
	{
		fuse_destroy(f_);
		close(peer_);
		std::free(buf_.mem);
	}

	// Plays both sides on one thread: it writes the request, lets the session receive and handle
	// it, then reads the reply already waiting in the socket. Only opcodes that get a reply may be
	// sent this way, since the last read would otherwise wait.
	Answer request(uint32_t opcode, uint64_t node, const void *body, size_t size)
	{
		fuse_in_header in{};
		// The length counts the header as well as the body and has to match the bytes written.
		in.len = static_cast<uint32_t>(sizeof(in) + size);
		in.opcode = opcode;
		in.unique = ++unique_;
		in.nodeid = node;
		std::vector<char> msg(sizeof(in) + size);
		std::memcpy(msg.data(), &in, sizeof(in));
		if (size)
			std::memcpy(msg.data() + sizeof(in), body, size);
		EXPECT_EQ(write(peer_, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
		if (fuse_session_receive_buf(fuse_get_session(f_), &buf_) > 0)
			fuse_session_process_buf(fuse_get_session(f_), &buf_);
		// Room for 131072 bytes, because a message longer than the buffer would be cut off by the
		// read.
		std::vector<char> reply(1 << 17);
		const ssize_t n = read(peer_, reply.data(), reply.size());
		Answer answer;
		if (n < static_cast<ssize_t>(sizeof(fuse_out_header))) {
			ADD_FAILURE() << "no reply";
			return answer;
		}
		fuse_out_header out;
		std::memcpy(&out, reply.data(), sizeof(out));
		answer.error = out.error;
		answer.body.assign(reply.data() + sizeof(out), reply.data() + n);
		return answer;
	}

	// A name looked up in the root.
	uint64_t lookup(const char *name)
	{
		// The name travels with its terminating null, hence the extra byte.
		Answer a = request(FUSE_LOOKUP, FUSE_ROOT_ID, name, std::strlen(name) + 1);
		fuse_entry_out e{};
		EXPECT_EQ(a.error, 0);
		if (a.body.size() >= sizeof(e))
			std::memcpy(&e, a.body.data(), sizeof(e));
		// Stays 0 if the body was too short to hold an entry.
		return e.nodeid;
	}

private:
	fuse_instance *f_ = nullptr;
	int peer_ = -1;
	uint64_t unique_ = 0;
	fuse_data_buf buf_{};
};

// Reports a regular file for whatever path it is given, so a lookup of any name succeeds.
int fileAttr(const char *, struct stat *st, fuse_open_info *)
{
	st->st_mode = S_IFREG | 0644;
	st->st_nlink = 1;
	return 0;
}

// Static members because the callbacks are plain function pointers and have no other place to
// leave what they saw.
struct IoctlSeen {
	static inline std::string input;
	static inline int calls = 0;
};

TEST(HandlerLimits, IoctlBuffersHoldTheLargerOfInputAndOutput)
{
	fuse_path_operations ops{};
	ops.getattr = fileAttr;
	ops.ioctl = [](const char *, unsigned int, void *, fuse_open_info *, unsigned int, void *data) {
		IoctlSeen::calls++;
		// reads what came in, writes the 16 bytes the caller asked for back
		IoctlSeen::input.assign(static_cast<const char *>(data), 4);
		std::memset(data, 'o', 16);
		// A positive result is the ioctl's own return value and travels in the reply record, so
		// the header's error stays zero.
		return 7;
	};
	InstancePeer peer(ops);
	const uint64_t node = peer.lookup("f");
	struct {
		fuse_ioctl_in in;
		char data[16];
	} small{};
	// With 4 bytes in and 16 out, the callback's data area must hold max(4, 16) = 16 bytes, or its
	// memset would run past the end. The reply then carries all 16 after its record.
	small.in.in_size = 4;
	small.in.out_size = 16;
	std::memcpy(small.data, "abcd", 4);
	Answer a = peer.request(FUSE_IOCTL, node, &small, sizeof(small.in) + 4);
	ASSERT_EQ(a.error, 0);
	EXPECT_EQ(IoctlSeen::input, "abcd");
	ASSERT_EQ(a.body.size(), sizeof(fuse_ioctl_out) + 16);
	EXPECT_EQ(std::string(a.body.data() + sizeof(fuse_ioctl_out), 16), std::string(16, 'o'));

	// more input than output: the file system still gets all of the input
	small.in.in_size = 16;
	// Now the input decides: max(16, 0) = 16, so the same memset still fits, but nothing is sent
	// back beyond the record.
	small.in.out_size = 0;
	std::memcpy(small.data, "wxyz", 4);
	a = peer.request(FUSE_IOCTL, node, &small, sizeof(small));
	EXPECT_EQ(a.error, 0);
	EXPECT_EQ(IoctlSeen::input, "wxyz");
	EXPECT_EQ(a.body.size(), sizeof(fuse_ioctl_out));

	// an unrestricted ioctl never reaches the file system
	const int before = IoctlSeen::calls;
	small.in.flags = 1u << 1;
	small.in.in_size = 0;
	a = peer.request(FUSE_IOCTL, node, &small, sizeof(small.in));
	EXPECT_EQ(a.error, -EPERM);
	EXPECT_EQ(IoctlSeen::calls, before);

	// an output no kernel would ask for is refused before anything is allocated
	small.in.flags = 0;
	// The first size is one byte past 256 pages of 4096, which is 1048576. The second lies so
	// close to the top of 32 bits that adding 16 bytes for a header would wrap to zero.
	for (const uint32_t outSize : {256u * 4096 + 1, 0xFFFFFFF0u}) {
		small.in.out_size = outSize;
		a = peer.request(FUSE_IOCTL, node, &small, sizeof(small.in));
		EXPECT_EQ(a.error, -ENOMEM) << outSize;
	}
	EXPECT_EQ(IoctlSeen::calls, before);
}

TEST(HandlerLimits, AnswersLargerThanAskedNeverLeaveTheBuffer)
{
	fuse_path_operations ops{};
	ops.getattr = fileAttr;
	// claims a value longer than the buffer it was given
	ops.getxattr = [](const char *, const char *, char *value, size_t size) {
		if (size)
			std::memset(value, 'v', size);
		// Fills only the space it was given but reports 100 bytes more: for the request of 8 that
		// is 108, which has to become ERANGE instead of a copy of 108 bytes.
		return static_cast<int>(size + 100);
	};
	ops.read_buf = [](const char *, fuse_data_bufvec **bufp, size_t size, off_t, fuse_open_info *) {
		auto *v = static_cast<fuse_data_bufvec *>(std::calloc(1, sizeof(fuse_data_bufvec)));
		v->count = 1;
		// A read of 64 gets 74 bytes back. The request fails with EIO instead of sending data the
		// peer has no room for.
		v->buf[0].size = size + 10;
		v->buf[0].mem = std::calloc(1, size + 10);
		*bufp = v;
		return 0;
	};
	// link contents longer than 1024 bytes
	ops.readlink = [](const char *, char *buf, size_t size) {
		const std::string target(3000, 't');
		// Bounded by the size the library passes, so the full 3000 characters arrive only if its
		// buffer is larger than that.
		std::snprintf(buf, size, "%s", target.c_str());
		return 0;
	};
	InstancePeer peer(ops);
	const uint64_t node = peer.lookup("f");
	struct {
		fuse_getxattr_in in;
		char name[8];
	} get{};
	get.in.size = 8;
	// Seven bytes are the six characters and the terminating null.
	std::memcpy(get.name, "user.a", 7);
	EXPECT_EQ(peer.request(FUSE_GETXATTR, node, &get, sizeof(get)).error, -ERANGE);

	fuse_read_in in{};
	in.size = 64;
	EXPECT_EQ(peer.request(FUSE_READ, node, &in, sizeof(in)).error, -EIO);

	const Answer link = peer.request(FUSE_READLINK, node, nullptr, 0);
	ASSERT_EQ(link.error, 0);
	EXPECT_EQ(std::string(link.body.data(), link.body.size()), std::string(3000, 't'));
}

// The flags of an OPEN answer.
uint32_t openFlags(InstancePeer &peer, uint64_t node, uint32_t flags)
{
	// Used to compare several opens of one node; a failed open is recorded and yields zero flags.
	fuse_open_in in{};
	in.flags = flags;
	const Answer a = peer.request(FUSE_OPEN, node, &in, sizeof(in));
	EXPECT_EQ(a.error, 0);
	fuse_open_out out{};
	if (a.body.size() >= sizeof(out))
		std::memcpy(&out, a.body.data(), sizeof(out));
	return out.open_flags;
}

// The size getattr reports. A test changes it between opens to look like a file modified behind
// the peer's back.
struct Changing {
	static inline off_t size = 1;
};

struct PollSeen {
	static inline uint64_t kh = 0;
	static inline int calls = 0;
};

// A poll handle the peer asked for belongs to the file system once it gets
// it; until then it is the library's to free (LeakSanitizer checks that).
TEST(HandlerLimits, PollHandlesNoFileSystemTakesAreFreed)
{
	// The notify flag is what makes the library create a poll handle. The first instance has no
	// poll slot to pass it to, while the second one's callback receives it and destroys it itself.
	fuse_poll_in in{};
	in.kh = 77;
	in.flags = FUSE_POLL_SCHEDULE_NOTIFY;

	fuse_path_operations without{};
	without.getattr = fileAttr;
	InstancePeer plain(without);
	const uint64_t node = plain.lookup("f");
	EXPECT_EQ(plain.request(FUSE_POLL, node, &in, sizeof(in)).error, -ENOSYS);

	fuse_path_operations with{};
	with.getattr = fileAttr;
	with.poll = [](const char *, fuse_open_info *, fuse_poll_handle *ph, unsigned *revents) {
		PollSeen::calls++;
		// The value is copied before the destroy call, after which the handle may not be read.
		PollSeen::kh = ph ? ph->kh : 0;
		fuse_pollhandle_destroy(ph);
		*revents = POLLIN;
		return 0;
	};
	InstancePeer polled(with);
	const uint64_t file = polled.lookup("f");
	Answer a = polled.request(FUSE_POLL, file, &in, sizeof(in));
	ASSERT_EQ(a.error, 0);
	EXPECT_EQ(PollSeen::calls, 1);
	EXPECT_EQ(PollSeen::kh, 77u);
}

TEST(OpenSettings, AutoCacheKeepsThePeersCacheWhileTheFileIsUnchanged)
{
	fuse_path_operations ops{};
	ops.getattr = [](const char *, struct stat *st, fuse_open_info *) {
		st->st_mode = S_IFREG | 0644;
		st->st_size = Changing::size;
		return 0;
	};
	// A time-out of zero makes every open compare fresh attributes with the remembered ones; with
	// a longer one, the change of size below could go unnoticed.
	InstancePeer peer(ops, {"-o", "auto_cache,ac_attr_timeout=0"});
	const uint64_t node = peer.lookup("f");
	// the first open has nothing cached yet; the next one keeps it
	EXPECT_EQ(openFlags(peer, node, O_RDONLY) & FOPEN_KEEP_CACHE, 0u);
	EXPECT_NE(openFlags(peer, node, O_RDONLY) & FOPEN_KEEP_CACHE, 0u);
	// past the time-out a changed size drops it
	Changing::size = 2;
	EXPECT_EQ(openFlags(peer, node, O_RDONLY) & FOPEN_KEEP_CACHE, 0u);
	// The previous open remembered size 2, so this one finds the file unchanged and keeps the
	// cache again.
	EXPECT_NE(openFlags(peer, node, O_RDONLY) & FOPEN_KEEP_CACHE, 0u);
}

TEST(OpenSettings, ReadOnlyOpensSkipTheFlushWithNoRofdFlush)
{
	fuse_path_operations ops{};
	ops.getattr = fileAttr;
	// With kernel_cache the very first open keeps the cache, where auto_cache needs an earlier
	// open to compare with.
	InstancePeer peer(ops, {"-o", "no_rofd_flush,kernel_cache"});
	const uint64_t node = peer.lookup("f");
	const uint32_t readOnly = openFlags(peer, node, O_RDONLY);
	EXPECT_NE(readOnly & FOPEN_NOFLUSH, 0u);
	EXPECT_NE(readOnly & FOPEN_KEEP_CACHE, 0u);
	// A descriptor open for writing still needs its flush, so the option must not touch it.
	EXPECT_EQ(openFlags(peer, node, O_WRONLY) & FOPEN_NOFLUSH, 0u);
}

TEST(LockList, RangesOfOneOwnerMergeAndSplit)
{
	fuse_node node{};
	// Both ends of a range are inclusive, so 10 to 19 covers ten bytes.
	auto lock = [&](uint64_t owner, int type, int64_t start, int64_t end) {
		fuse_lock_record r{};
		r.owner = owner;
		r.type = type;
		r.start = start;
		r.end = end;
		r.pid = static_cast<int32_t>(owner);
		ASSERT_EQ(recordLock(&node, r), 0);
	};
	// Prints the records in list order, so the expected texts check the order as well as the
	// ranges.
	auto ranges = [&] {
		std::string text;
		for (const fuse_lock_record *l = node.locks; l; l = l->next)
			text += std::to_string(l->owner) + ":" + std::to_string(l->start) + "-" +
				(l->end == kLockToEnd ? std::string("end") : std::to_string(l->end)) + " ";
		return text;
	};
	lock(1, F_RDLCK, 10, 19);
	// Cuts two bytes out of the middle, so one record becomes two: 10-11 and 14-19.
	lock(1, F_UNLCK, 12, 13);
	EXPECT_EQ(ranges(), "1:10-11 1:14-19 ");
	lock(1, F_RDLCK, 12, 13); // fills the hole again
	EXPECT_EQ(ranges(), "1:10-19 ");
	// Overlaps 15-19 of the first owner, yet the two records are neither merged nor cut.
	lock(2, F_RDLCK, 15, 30); // another owner stays apart
	lock(1, F_WRLCK, 5, 12);  // another type cuts the front
	EXPECT_EQ(ranges(), "1:5-12 1:13-19 2:15-30 ");
	lock(1, F_RDLCK, 100, kLockToEnd);
	// Starts at 9223372036854775802, so the read lock before it must end at ...801. Ranges that
	// reach the end sit at the limit of the type, where a careless end + 1 would overflow.
	lock(1, F_WRLCK, INT64_MAX - 5, kLockToEnd);
	EXPECT_EQ(ranges(), "1:5-12 1:13-19 2:15-30 1:100-9223372036854775801 1:9223372036854775802-end ");
	// A third owner asks to read the last offset. Read locks do not stand in its way, so the
	// record found must be the write lock starting at INT64_MAX - 5.
	fuse_lock_record probe{};
	probe.owner = 3;
	probe.type = F_RDLCK;
	probe.start = INT64_MAX;
	probe.end = INT64_MAX;
	const fuse_lock_record *conflict = findConflict(&node, probe);
	ASSERT_NE(conflict, nullptr);
	EXPECT_EQ(conflict->start, INT64_MAX - 5);
	// Unlocking everything for one owner leaves the other owner's range alone.
	lock(1, F_UNLCK, 0, kLockToEnd);
	EXPECT_EQ(ranges(), "2:15-30 ");
	freeLocks(&node);
	EXPECT_EQ(node.locks, nullptr);

	// A length of 0 means up to the end of the file. Otherwise the end is start + length - 1, so
	// 10 and 5 give 14, and a sum past the largest offset becomes the open end instead of
	// wrapping.
	EXPECT_EQ(lockEnd(10, 0), kLockToEnd);
	EXPECT_EQ(lockEnd(10, 5), 14);
	EXPECT_EQ(lockEnd(INT64_MAX - 1, 100), kLockToEnd);
}

} // namespace
} // namespace orvelfs3::test
