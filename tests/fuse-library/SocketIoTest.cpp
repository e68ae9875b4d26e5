// The stream-socket custom I/O, the session's "/dev/fd/N" mount, the Disk
// Arbitration stand-in and the mount-point utilities.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Session.h"
#include "SessionPeer.h"
#include "orvelfs3/fuse_opt.h"
#include "diskarbitration/Disk.h"
#include "support/UniqueFd.h"

namespace orvelfs3::test {
namespace {

namespace fs = std::filesystem;

// Both ends of a stream socket and the socket I/O over the library's end.
class SocketChannel {
public:
	SocketChannel()
	{
		int fds[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
		peer_.reset(fds[0]);
		library_.reset(fds[1]);
	}
	~SocketChannel()
	{
		// The operations and the context are released by hand, before the members' own destructors
		// close the two descriptors.
		fuse_socket_io_destroy(io_);
		fuse_custom_io_ctx_destroy(ctx_);
	}

	// The announced length and the real body size are separate, so that a test can build a header
	// that lies: request(39, 0) claims one byte less than the header itself takes.
	static std::vector<char> request(uint32_t len, size_t bodySize, uint64_t unique = 7)
	{
		fuse_in_header in{};
		in.len = len;
		in.opcode = FUSE_WRITE;
		in.unique = unique;
		std::vector<char> bytes(sizeof(in) + bodySize, 'b');
		std::memcpy(bytes.data(), &in, sizeof(in));
		return bytes;
	}

	void send(const std::vector<char> &bytes, size_t from = 0, size_t to = SIZE_MAX)
	{
		// The default end, SIZE_MAX, is cut down to the size of the bytes, so send(bytes) writes
		// everything and send(bytes, 10) the part after the first ten.
		to = std::min(to, bytes.size());
		ASSERT_EQ(write(peer_.get(), bytes.data() + from, to - from), static_cast<ssize_t>(to - from));
	}

	// One read; errno in err.
	ssize_t read(std::vector<char> &buf, int &err)
	{
		// errno is cleared first and saved straight after the call, so err belongs to this read
		// and is 0 if it set nothing.
		errno = 0;
		const ssize_t n = io_->read(library_.get(), buf.data(), buf.size(), fuse_custom_io_ctx_userdata(ctx_));
		err = errno;
		return n;
	}

	support::UniqueFd peer_;
	support::UniqueFd library_;
	fuse_custom_io_ops *io_ = fuse_socket_io_new();
	fuse_custom_io_ctx *ctx_ = fuse_socket_io_ctx_new();
};

class SocketIo : public testing::Test, public SocketChannel {};

TEST_F(SocketIo, ReadsOneWholeRequestPerCall)
{
	const std::vector<char> headerOnly = request(40, 0, 1);
	const std::vector<char> withBody = request(140, 100, 2);
	std::vector<char> both = headerOnly;
	both.insert(both.end(), withBody.begin(), withBody.end());
	// All 180 bytes are waiting before the first read. It must stop after 40, where the first
	// request ends, although the buffer has room for both.
	send(both);
	std::vector<char> buf(4096);
	int err;
	EXPECT_EQ(read(buf, err), 40);
	EXPECT_EQ(read(buf, err), 140);
	EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + 140), withBody);

	// a header in two pieces of the stream
	const std::vector<char> split = request(60, 20, 3);
	// The reader may find just 10 of the header's 40 bytes. It has to go on reading until the
	// header is complete and may not report a short read.
	std::thread writer([&] {
		send(split, 0, 10);
		send(split, 10);
	});
	EXPECT_EQ(read(buf, err), 60);
	writer.join();
	EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + 60), split);
}

TEST_F(SocketIo, ARequestLargerThanTheBufferWaitsInTheCachedHeader)
{
	LogCapture log;
	const std::vector<char> big = request(1000, 960);
	send(big);
	// The header shows that 1000 bytes are needed, so the read fails with EINVAL. The header has
	// already left the stream by then and must be kept, or the next read would take body bytes for
	// a header.
	std::vector<char> small(100);
	int err;
	EXPECT_EQ(read(small, err), -1);
	EXPECT_EQ(err, EINVAL);
	// 999 is one byte too few, which checks the exact limit. This attempt works from the kept
	// header as well, but nothing is logged until a read can succeed.
	std::vector<char> stillSmall(999);
	EXPECT_EQ(read(stillSmall, err), -1);
	EXPECT_EQ(err, EINVAL);
	EXPECT_EQ(log.lines(), "");

	std::vector<char> enough(1000);
	EXPECT_EQ(read(enough, err), 1000);
	// The kept 40 bytes come first and the 960 still in the socket follow, so the request arrives
	// unchanged.
	EXPECT_EQ(enough, big);
	EXPECT_EQ(log.lines(), "fuse: Use cached header\n");

	// A buffer that cannot hold a header is refused before the stream is touched. The stream is
	// empty and still open here, so trying to read would block.
	std::vector<char> tiny(39);
	EXPECT_EQ(read(tiny, err), -1);
	EXPECT_EQ(err, EINVAL);
}

TEST_F(SocketIo, BrokenStreamsEndTheRead)
{
	struct Case {
		const char *name;
		std::vector<char> bytes;
		int err;
	};
	std::vector<char> cut = request(100, 60);
	// This keeps the 40-byte header and 30 of the 60 body bytes it announces.
	cut.resize(70);
	const Case cases[] = {
		// the peer went away in the middle of a body
		{"ShortBody", cut, ENODEV},
		{"ShortHeader", std::vector<char>(20, 'h'), ENODEV},
		// a length that does not cover its header cannot be framed
		{"LengthBelowTheHeader", request(39, 0), EPROTO},
		{"LengthZero", request(0, 0), EPROTO},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets its own channel, since a broken stream cannot be used again.
		SocketChannel fresh;
		fresh.send(c.bytes);
		// Closing the sending side makes the missing bytes an end of stream; without it the reads
		// of the cut requests would wait for ever.
		shutdown(fresh.peer_.get(), SHUT_WR);
		std::vector<char> buf(4096);
		int err;
		EXPECT_EQ(fresh.read(buf, err), -1);
		EXPECT_EQ(err, c.err);
	}
}

TEST_F(SocketIo, WritesEachReplyWhole)
{
	char a[] = "head";
	char b[] = "body";
	iovec iov[2] = {{a, 4}, {b, 4}};
	// Both pieces count towards the result: 4 + 4 = 8.
	EXPECT_EQ(io_->writev(library_.get(), iov, 2, fuse_custom_io_ctx_userdata(ctx_)), 8);
	char got[8];
	ASSERT_EQ(::read(peer_.get(), got, 8), 8);
	EXPECT_EQ(std::string(got, 8), "headbody");

	// a closed peer is an error, not SIGPIPE
	peer_.reset();
	errno = 0;
	EXPECT_EQ(io_->writev(library_.get(), iov, 2, fuse_custom_io_ctx_userdata(ctx_)), -1);
	EXPECT_EQ(errno, EPIPE);
}

fuse_lowlevel_session *plainSession()
{
	char name[] = "fs";
	char *argv[] = {name, nullptr};
	fuse_arg_vector args = FUSE_ARGS_INIT(1, argv);
	fuse_node_operations ops{};
	fuse_lowlevel_session *se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
	// This frees the arguments if parsing replaced them with a heap copy; the array on the stack
	// is left alone.
	fuse_opt_free_args(&args);
	return se;
}

TEST(SessionMount, ADescriptorMountPointUsesTheDescriptor)
{
	LogCapture log;
	fuse_lowlevel_session *se = plainSession();
	ASSERT_NE(se, nullptr);
	const int fd = dup(STDERR_FILENO);
	ASSERT_GE(fd, 0);
	const std::string path = "/dev/fd/" + std::to_string(fd);
	EXPECT_EQ(fuse_session_mount(se, path.c_str()), 0);
	// The session takes over the very descriptor named in the path, not a duplicate of it.
	EXPECT_EQ(fuse_session_fd(se), fd);
	fuse_session_unmount(se); // nothing was mounted: nothing happens
	EXPECT_NE(fcntl(fd, F_GETFD), -1);
	fuse_session_destroy(se); // the session owns the descriptor now
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);

	// The same path now names a closed descriptor, so the mount has to fail and leave the session
	// without one.
	fuse_lowlevel_session *other = plainSession();
	EXPECT_EQ(fuse_session_mount(other, path.c_str()), -1);
	EXPECT_EQ(fuse_session_fd(other), -1);
	EXPECT_NE(log.lines().find("fuse: Invalid file descriptor " + path + "\n"), std::string::npos) << log.lines();
	EXPECT_EQ(fuse_session_mount(other, nullptr), -1);
	EXPECT_NE(log.lines().find("Invalid null-ptr mountpoint!\n"), std::string::npos);
	fuse_session_destroy(other);
}

TEST(MountUtil, DescriptorMountPoints)
{
	EXPECT_EQ(fuse_mnt_parse_fuse_fd("/dev/fd/7"), 7);
	// In turn: text after the number, no number, no slash before it, a negative number, and the
	// prefix not at the start.
	for (const char *bad : {"/dev/fd/7x", "/dev/fd/", "/dev/fd7", "/dev/fd/-1", "x/dev/fd/7"})
		EXPECT_EQ(fuse_mnt_parse_fuse_fd(bad), -1) << bad;
}

TEST(MountUtil, ResolvePath)
{
	char templ[] = "/tmp/orvelfs-resolve-XXXXXX";
	ASSERT_NE(mkdtemp(templ), nullptr);
	// The expected paths are built from the canonical name, because /tmp may itself be a symbolic
	// link.
	const std::string real = fs::canonical(templ).string();
	fs::create_directory(real + "/a");
	const std::string cwd = fs::current_path().string();
	ASSERT_EQ(chdir(real.c_str()), 0);
	struct Case {
		const char *mnt;
		std::string expected;
	};
	// The last component need not exist, as "mnt/" and "a/new" show, but the directory above it
	// must: "no/such/dir" fails below. Trailing slashes are dropped, and a final ".." is resolved
	// and not kept as a name.
	const Case cases[] = {
		{"mnt/", real + "/mnt"},
		{"a/..", real},
		{"a/new", real + "/a/new"},
		{"/", "/"},
		{"///", "/"},
		{"/tmp", fs::canonical("/tmp").string()},
	};
	for (const Case &c : cases) {
		char *resolved = fuse_mnt_resolve_path("prog", c.mnt);
		EXPECT_EQ(resolved ? std::string(resolved) : "(null)", c.expected) << c.mnt;
		// The result is heap memory owned by the caller; freeing null after a failed case does
		// nothing.
		std::free(resolved);
	}
	testing::internal::CaptureStderr();
	EXPECT_EQ(fuse_mnt_resolve_path("prog", "no/such/dir"), nullptr);
	EXPECT_EQ(fuse_mnt_resolve_path("prog", ""), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "prog: bad mount point no/such/dir: No such file or directory\nprog: invalid mountpoint ''\n");
	// The working directory belongs to the whole process, so it is put back for later tests, and
	// before the directory it points to is removed.
	ASSERT_EQ(chdir(cwd.c_str()), 0);
	fs::remove_all(real);
}

TEST(DiskArbitration, ADiskIsADirectoryTheMountTableLists)
{
	char templ[] = "/tmp/orvelfs-disk-XXXXXX";
	ASSERT_NE(mkdtemp(templ), nullptr);
	const std::string dir = fs::canonical(templ).string();
	fs::create_directory(dir + "/with space");
	const std::string table = dir + "/mountinfo";
	// The mount table writes a space as \040, so the lookup has to decode it to match the real
	// path. The stream is a temporary: it is flushed and closed at the end of this statement,
	// before the table is read.
	std::ofstream(table) << "22 1 0:21 / /proc rw - proc proc rw\n"
			     << "40 22 0:40 / " << dir << "/with\\040space rw - tmpfs tmpfs rw\n";
	EXPECT_NE(diskarbitration::Disk::fromVolumePath(dir + "/with space", table), nullptr);
	// This directory exists but is not in the table, and that is enough to refuse it.
	EXPECT_EQ(diskarbitration::Disk::fromVolumePath(dir, table), nullptr);
	EXPECT_EQ(diskarbitration::Disk::fromVolumePath(dir + "/missing", table), nullptr);

	// a real mount, where this runs with the right to make one
	const std::string point = dir + "/with space";
	if (mount("orvelfs-test", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
		fs::remove_all(dir);
		GTEST_SKIP() << "cannot mount tmpfs here";
	}
	// Without a table argument the lookup uses the system's own mount table.
	std::unique_ptr<diskarbitration::Disk> disk = diskarbitration::Disk::fromVolumePath(point);
	ASSERT_NE(disk, nullptr);
	EXPECT_EQ(disk->unmount(diskarbitration::kUnmountOptionForce), 0);
	EXPECT_EQ(diskarbitration::Disk::fromVolumePath(point), nullptr);
	// Failures come back as a positive errno value, unlike the negative codes of the session
	// functions. The object outlives its mount, so a second unmount is an error and not a crash.
	EXPECT_EQ(disk->unmount(0), EINVAL); // no longer mounted
	fs::remove_all(dir);
}

} // namespace
} // namespace orvelfs3::test
