// Character-device sessions against a peer that plays the kernel over a
// socket pair, and the real set-up path on a system without the device.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "SessionPeer.h"
#include "orvelfs3/cuse_lowlevel.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3::test {
namespace {

// What the device saw; the operations reach it through the user data.
struct Device {
	// The callbacks append here, so one comparison with an expected list checks which of them ran,
	// in what order and how often.
	std::vector<std::string> calls;
	uint32_t peerMajor = 0;
	std::string written;
	unsigned ioctlCmd = 0;
	std::string ioctlInput;
	uint64_t readFh = 0;
	// Starts at -1, a value no test asks for, so a read that never reached the device cannot pass
	// for one at offset 0.
	off_t readOff = -1;
};

// Valid only for requests of a session created with a Device as its user data, because the cast is
// unchecked and the pointer is dereferenced at once.
Device &deviceOf(fuse_req_t req)
{
	return *static_cast<Device *>(fuse_req_userdata(req));
}

// The lambdas capture nothing and so convert to the plain function pointers of the table; whatever
// they record has to travel through the user data. Members not set here stay null, flush among
// them, which the flush request in DeviceRequestsReachTheDeviceOperations relies on to get ENOSYS.
cuse_node_operations deviceOps()
{
	cuse_node_operations ops{};
	// No request exists yet at this point, so the user data arrives as an argument and deviceOf
	// cannot be used.
	ops.init = [](void *ud, fuse_conn_caps *conn) {
		static_cast<Device *>(ud)->calls.push_back("init");
		static_cast<Device *>(ud)->peerMajor = conn->proto_major;
	};
	ops.init_done = [](void *ud) { static_cast<Device *>(ud)->calls.push_back("init_done"); };
	ops.open = [](fuse_req_t req, fuse_open_info *fi) {
		fi->fh = 77;
		fuse_reply_open(req, fi);
	};
	ops.read = [](fuse_req_t req, size_t size, off_t off, fuse_open_info *fi) {
		deviceOf(req).readFh = fi->fh;
		deviceOf(req).readOff = off;
		static const char data[] = "device-bytes";
		// The literal's closing NUL is not device data, which leaves 12 bytes; a read of 6 is
		// therefore answered with "device". The offset is recorded but does not move the start of
		// the data.
		fuse_reply_buf(req, data, std::min(size, sizeof(data) - 1));
	};
	ops.write = [](fuse_req_t req, const char *buf, size_t size, off_t, fuse_open_info *) {
		// The length is passed along because the written bytes carry no terminating NUL.
		deviceOf(req).written.assign(buf, size);
		fuse_reply_write(req, size);
	};
	ops.ioctl = [](fuse_req_t req, unsigned int cmd, void *, fuse_open_info *, unsigned int, const void *in,
		       size_t insz, size_t) {
		deviceOf(req).ioctlCmd = cmd;
		deviceOf(req).ioctlInput.assign(static_cast<const char *>(in), insz);
		// The result and the output data are separate parts of the reply: 5 goes into the fixed
		// record and the three bytes of "out" follow it.
		fuse_reply_ioctl(req, 5, "out", 3);
	};
	return ops;
}

// The session of cuse_lowlevel_new on one end of a SEQPACKET pair.
class CusePeer {
public:
	// SEQPACKET keeps message boundaries, so one read on either end yields one whole request or
	// reply. The test keeps fds[0] and the session works on fds[1].
	CusePeer(const cuse_info &info, const cuse_node_operations &ops, void *userdata)
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
			throw std::runtime_error("socketpair");
		peer_ = fds[0];
		char name[] = "cusetest";
		char *argv[] = {name, nullptr};
		// The argument vector borrows the array on the stack, and the last member, 0, says that it
		// was not allocated. fuse_opt_free_args afterwards releases what option parsing may have
		// put in its place.
		fuse_arg_vector args{1, argv, 0};
		se_ = cuse_lowlevel_new(&args, &info, &ops, userdata);
		fuse_opt_free_args(&args);
		if (!se_)
			throw std::runtime_error("session");
		// Static, so the table outlives this constructor however long the session refers to it.
		// Only the write and read callbacks are supplied.
		static const fuse_custom_io_ops plain{plainWritev, plainRead, nullptr, nullptr, nullptr};
		if (fuse_session_custom_io_317(se_, &plain, sizeof(plain), fds[1]) != 0)
			throw std::runtime_error("custom io");
	}
	~CusePeer()
	{
		fuse_session_destroy(se_);
		close(peer_);
		// Receiving fills buf_ and the memory is reused from one request to the next, so it is
		// released once, here. Without a request it is still null, which free accepts.
		free(buf_.mem);
	}

	// Plays one full exchange on a single thread: write the request, let the session receive and
	// process it, then read the answer. The last read blocks, so use this only for requests that
	// are answered.
	Reply request(uint32_t opcode, uint64_t unique, const void *body, size_t size)
	{
		fuse_in_header in{};
		// The header's length counts the header itself as well as the body, and has to agree with
		// the size of the message.
		in.len = static_cast<uint32_t>(sizeof(in) + size);
		in.opcode = opcode;
		in.unique = unique;
		in.nodeid = 1;
		std::vector<char> msg(sizeof(in) + size);
		std::memcpy(msg.data(), &in, sizeof(in));
		// An empty body may come with a null pointer, which memcpy must not be given even for zero
		// bytes.
		if (size)
			std::memcpy(msg.data() + sizeof(in), body, size);
		EXPECT_EQ(write(peer_, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
		EXPECT_GT(fuse_session_receive_buf(se_, &buf_), 0);
		fuse_session_process_buf(se_, &buf_);
		// A SEQPACKET read drops whatever does not fit the buffer, so this one is far larger than
		// the replies expected here.
		std::vector<char> out(1 << 18);
		Reply reply;
		const ssize_t n = read(peer_, out.data(), out.size());
		// The size is cast to a signed type so that a failed read, -1, counts as short instead of
		// turning into a huge unsigned number.
		if (n < static_cast<ssize_t>(sizeof(fuse_out_header))) {
			ADD_FAILURE() << "no reply, read gave " << n;
			return reply;
		}
		std::memcpy(&reply.header, out.data(), sizeof(reply.header));
		EXPECT_EQ(reply.header.len, static_cast<uint32_t>(n));
		EXPECT_EQ(reply.header.unique, unique);
		reply.body.assign(out.data() + sizeof(fuse_out_header), out.data() + n);
		return reply;
	}

	// Each call needs its own unique when a test sends several, since request matches the reply by
	// it.
	Reply cuseInit(uint32_t major = 7, uint32_t minor = 31, uint64_t unique = 1)
	{
		cuse_init_in in{major, minor, 0, 0x5};
		return request(CUSE_INIT, unique, &in, sizeof(in));
	}

private:
	int peer_ = -1;
	fuse_lowlevel_session *se_ = nullptr;
	fuse_data_buf buf_{};
};

const char *kDevInfo[] = {"DEVNAME=orvel0", "MODE=0600"};

// The third member is the number of strings in kDevInfo and must change along with that array.
cuse_info deviceInfo()
{
	return cuse_info{240, 3, 2, kDevInfo, 0x1};
}

TEST(Cuse, InitAnswersTheDeviceNumbersAndDescription)
{
	Device dev;
	const cuse_info info = deviceInfo();
	CusePeer peer(info, deviceOps(), &dev);
	const Reply reply = peer.cuseInit();
	ASSERT_EQ(reply.header.error, 0);
	ASSERT_GE(reply.body.size(), sizeof(cuse_init_out));
	const auto out = reply.as<cuse_init_out>();
	EXPECT_EQ(out.major, 7u);
	// The peer announced minor 31, yet the answer carries 40: the session states its own minor
	// version and does not echo the peer's.
	EXPECT_EQ(out.minor, 40u);
	EXPECT_EQ(out.flags, 0x1u);
	EXPECT_EQ(out.max_read, 131072u);
	EXPECT_GT(out.max_write, 0u);
	EXPECT_EQ(out.dev_major, 240u);
	EXPECT_EQ(out.dev_minor, 3u);
	for (uint8_t b : out.spare)
		EXPECT_EQ(b, 0);
	const std::string description(reply.body.begin() + sizeof(cuse_init_out), reply.body.end());
	// The length is explicit because the constructor would otherwise stop at the first NUL: 14 + 1
	// bytes for the name and 9 + 1 for the mode make 25.
	EXPECT_EQ(description, std::string("DEVNAME=orvel0\0MODE=0600\0", 25));
	EXPECT_EQ(dev.calls, (std::vector<std::string>{"init", "init_done"}));
	EXPECT_EQ(dev.peerMajor, 7u);
}

TEST(Cuse, DeviceRequestsReachTheDeviceOperations)
{
	Device dev;
	const cuse_info info = deviceInfo();
	CusePeer peer(info, deviceOps(), &dev);
	ASSERT_EQ(peer.cuseInit().header.error, 0);

	fuse_open_in open{};
	const Reply opened = peer.request(FUSE_OPEN, 2, &open, sizeof(open));
	ASSERT_EQ(opened.header.error, 0);
	EXPECT_EQ(opened.as<fuse_open_out>().fh, 77u);

	fuse_read_in rd{};
	rd.fh = 77;
	rd.offset = 9;
	rd.size = 6;
	const Reply data = peer.request(FUSE_READ, 3, &rd, sizeof(rd));
	EXPECT_EQ(std::string(data.body.begin(), data.body.end()), "device");
	EXPECT_EQ(dev.readFh, 77u);
	EXPECT_EQ(dev.readOff, 9);

	// The data must follow the record directly, as it does on the wire. Padding rounds the 40 + 5
	// bytes up to 48, so three bytes beyond the announced size are sent too, and the check for
	// "hello" shows that they are not handed over.
	struct {
		fuse_write_in in;
		char bytes[5];
	} wr{};
	wr.in.fh = 77;
	wr.in.size = 5;
	std::memcpy(wr.bytes, "hello", 5);
	const Reply written = peer.request(FUSE_WRITE, 4, &wr, sizeof(wr));
	ASSERT_EQ(written.header.error, 0);
	EXPECT_EQ(written.as<fuse_write_out>().size, 5u);
	EXPECT_EQ(dev.written, "hello");

	struct {
		fuse_ioctl_in in;
		char bytes[2];
	} io{};
	io.in.fh = 77;
	io.in.cmd = 0x4004;
	io.in.in_size = 2;
	io.in.out_size = 8;
	std::memcpy(io.bytes, "ab", 2);
	const Reply ioctl = peer.request(FUSE_IOCTL, 5, &io, sizeof(io));
	ASSERT_EQ(ioctl.header.error, 0);
	EXPECT_EQ(ioctl.as<fuse_ioctl_out>().result, 5);
	EXPECT_EQ(std::string(ioctl.body.begin() + sizeof(fuse_ioctl_out), ioctl.body.end()), "out");
	EXPECT_EQ(dev.ioctlCmd, 0x4004u);
	EXPECT_EQ(dev.ioctlInput, "ab");

	// an operation the device lacks
	fuse_flush_in flush{};
	EXPECT_EQ(peer.request(FUSE_FLUSH, 6, &flush, sizeof(flush)).header.error, -ENOSYS);
}

// All attempts go to one session, which shows that a refusal neither ends it nor counts as its
// initialisation: the valid CUSE_INIT near the end still succeeds.
TEST(Cuse, OnlyAWellFormedCuseInitOpensTheSession)
{
	Device dev;
	const cuse_info info = deviceInfo();
	CusePeer peer(info, deviceOps(), &dev);
	fuse_init_in init{7, 31, 0, 0};
	EXPECT_EQ(peer.request(FUSE_INIT, 1, &init, sizeof(init)).header.error, -EIO);
	fuse_open_in open{};
	EXPECT_EQ(peer.request(FUSE_OPEN, 2, &open, sizeof(open)).header.error, -EIO);
	// Two of the four 32-bit members, so the body stops after the version.
	uint32_t shortBody[2] = {7, 31};
	EXPECT_EQ(peer.request(CUSE_INIT, 3, shortBody, sizeof(shortBody)).header.error, -EIO);
	{
		LogCapture log;
		// This body is complete and only its major version is unacceptable, hence EPROTO where the
		// malformed requests get EIO.
		EXPECT_EQ(peer.cuseInit(6, 9, 4).header.error, -EPROTO);
		EXPECT_NE(log.lines().find("cuse: unsupported protocol version: 6.9"), std::string::npos);
	}
	EXPECT_TRUE(dev.calls.empty());
	EXPECT_EQ(peer.cuseInit(7, 31, 5).header.error, 0);
	// A session is opened once; the repeated CUSE_INIT is refused and, as the next check shows,
	// runs no callback again.
	EXPECT_EQ(peer.cuseInit(7, 31, 6).header.error, -EIO);
	EXPECT_EQ(dev.calls, (std::vector<std::string>{"init", "init_done"}));
}

TEST(Cuse, DescriptionLimitIsFourKilobytesWithTheNuls)
{
	struct Case {
		size_t total; // strings and NULs
		bool accepted;
	};
	for (const Case c : {Case{4096, true}, Case{4097, false}}) {
		SCOPED_TRACE(c.total);
		// two strings, so the limit counts every NUL
		const std::string first(100, 'a');
		// The 2 stands for the two NULs. For a total of 4096 the second string gets 3994
		// characters: 100 + 1 + 3994 + 1 = 4096.
		const std::string second(c.total - first.size() - 2, 'b');
		const char *argv[] = {first.c_str(), second.c_str()};
		const cuse_info info{1, 2, 2, argv, 0};
		const cuse_node_operations ops{};
		char name[] = "cusetest";
		char *args_argv[] = {name, nullptr};
		fuse_arg_vector args{1, args_argv, 0};
		LogCapture log;
		fuse_lowlevel_session *se = cuse_lowlevel_new(&args, &info, &ops, nullptr);
		fuse_opt_free_args(&args);
		EXPECT_EQ(se != nullptr, c.accepted);
		if (se)
			fuse_session_destroy(se);
		else
			EXPECT_NE(log.lines().find("cuse: dev_info (4097) too large, limit=4096"), std::string::npos);
	}
}

// This system has no character-device driver for FUSE.
class NoCuseDevice : public ::testing::Test {
protected:
	void SetUp() override
	{
		struct stat st;
		// A skip in SetUp keeps the test body from running, which matters because the expected
		// failures depend on the device being absent.
		if (stat("/dev/cuse", &st) == 0)
			GTEST_SKIP() << "/dev/cuse exists here";
	}
};

TEST_F(NoCuseDevice, MainFailsWithTheModprobeHint)
{
	LogCapture log;
	char prog[] = "cusedev";
	char fg[] = "-f";
	char *argv[] = {prog, fg, nullptr};
	const cuse_info info = deviceInfo();
	const cuse_node_operations ops = deviceOps();
	EXPECT_EQ(cuse_lowlevel_main(2, argv, &info, &ops, 1, nullptr), 1);
	EXPECT_NE(log.lines().find("cuse: device not found, try 'modprobe cuse' first\n"), std::string::npos);
}

TEST_F(NoCuseDevice, SetupReportsTheThreadingAskedForBeforeFailing)
{
	struct Case {
		std::vector<std::string> args;
		int multithreaded;
	};
	for (const Case &c : {Case{{"cusedev", "-f"}, 1}, Case{{"cusedev", "-f", "-s"}, 0}}) {
		// The argument vector needs writable characters, so the strings are copied. The pointers
		// taken from them hold only while this vector is left alone.
		std::vector<std::string> strings = c.args;
		std::vector<char *> argv;
		for (std::string &s : strings)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		const cuse_info info = deviceInfo();
		const cuse_node_operations ops = deviceOps();
		// Neither expected value is -1, so a match proves that the set-up call wrote the result.
		int mt = -1;
		// The null session and the filled mt together show that the threading choice is stored
		// before the missing device makes the call fail. The count leaves out the null that ends
		// argv.
		EXPECT_EQ(cuse_lowlevel_setup(static_cast<int>(strings.size()), argv.data(), &info, &ops, &mt, nullptr),
			  nullptr);
		EXPECT_EQ(mt, c.multithreaded);
	}
}

} // namespace
} // namespace orvelfs3::test
