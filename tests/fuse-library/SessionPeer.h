// A session served on one end of a socket pair while the test plays the
// file-system module on the other end.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ZVChannel/fuse_wire.h"
#include "orvelfs3/fuse_lowlevel.h"

namespace orvelfs3::test {

// Collects every fuse_log line while alive.
class LogCapture {
public:
	// The text and its lock are shared by the whole process, so a new capture clears what an
	// earlier one gathered. Two captures alive at once would fill the same string, and the first
	// to go would uninstall the function for both.
	LogCapture()
	{
		std::lock_guard guard(mutex());
		text().clear();
		fuse_set_log_func(&LogCapture::collect);
	}
	~LogCapture() { fuse_set_log_func(nullptr); }

	std::string lines() const
	{
		std::lock_guard guard(mutex());
		return text();
	}

private:
	static std::mutex &mutex()
	{
		static std::mutex m;
		return m;
	}
	static std::string &text()
	{
		static std::string t;
		return t;
	}
	static void collect(enum fuse_log_level, const char *fmt, va_list ap)
	{
		// A message longer than 2047 characters is cut here. Formatting comes before the lock, so
		// logging threads wait for one another just for the append.
		char line[2048];
		vsnprintf(line, sizeof(line), fmt, ap);
		std::lock_guard guard(mutex());
		text() += line;
	}
};

struct Reply {
	fuse_out_header header{};
	std::vector<char> body;

	template <class T> T as() const
	{
		T value{};
		// A body that is too short fails the test but does not stop it: the bytes present are
		// copied and the rest of value stays zero.
		EXPECT_GE(body.size(), sizeof(T));
		std::memcpy(&value, body.data(), std::min(sizeof(T), body.size()));
		return value;
	}
};

// A buffer vector with room for n buffers, zeroed.
class BufVec {
public:
	// fuse_data_bufvec already holds one buffer, so n - 1 more are added: n = 3 allocates the
	// struct plus two. n = 0 is handled apart because n - 1 would wrap round in size_t.
	explicit BufVec(size_t n)
		: mem_(std::calloc(1, sizeof(fuse_data_bufvec) + (n ? n - 1 : 0) * sizeof(fuse_data_buf)), &std::free)
	{
		if (!mem_)
			throw std::bad_alloc();
		get()->count = n;
	}

	fuse_data_bufvec *get() { return static_cast<fuse_data_bufvec *>(mem_.get()); }
	fuse_data_buf &operator[](size_t i) { return get()->buf[i]; }

	// A memory buffer over bytes.
	void setMem(size_t i, void *mem, size_t size)
	{
		(*this)[i].mem = mem;
		(*this)[i].size = size;
	}

private:
	std::unique_ptr<void, decltype(&std::free)> mem_;
};

inline ssize_t plainRead(int fd, void *buf, size_t size, void *)
{
	return read(fd, buf, size);
}

inline ssize_t plainWritev(int fd, struct iovec *iov, int count, void *)
{
	return writev(fd, iov, count);
}

class SessionPeer {
public:
	// A session over a socket pair, SOCK_SEQPACKET unless asked otherwise:
	// one message per read, as from a device.
	explicit SessionPeer(const fuse_node_operations &ops, void *userdata = nullptr,
			     std::vector<std::string> options = {}, const fuse_version_record *version = nullptr,
			     const fuse_custom_io_ops *io = nullptr, int socketType = SOCK_SEQPACKET)
	{
		int fds[2];
		if (socketpair(AF_UNIX, socketType | SOCK_CLOEXEC, 0, fds) != 0)
			throw std::runtime_error("socketpair");
		peer_ = fds[0];
		std::vector<std::string> argStrings{"testfs"};
		argStrings.insert(argStrings.end(), options.begin(), options.end());
		// argv points into argStrings, so that vector must neither grow nor die before the session
		// has been created. The trailing null is not counted in argc.
		std::vector<char *> argv;
		for (std::string &s : argStrings)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		fuse_arg_vector args{static_cast<int32_t>(argStrings.size()), argv.data(), 0};
		const fuse_version_record none{};
		se_ = fuse_session_new_versioned(&args, &ops, sizeof(ops), version ? version : &none, userdata);
		// Option parsing may replace argv with a heap copy. The copy is the caller's to free, and
		// this is done before the check of se_ so that a failed creation frees it too.
		if (args.allocated) {
			for (int i = 0; i < args.argc; i++)
				free(args.argv[i]);
			free(args.argv);
		}
		if (!se_)
			throw std::runtime_error("session");
		static const fuse_custom_io_ops plain{plainWritev, plainRead, nullptr, nullptr, nullptr};
		if (fuse_session_custom_io_317(se_, io ? io : &plain, sizeof(fuse_custom_io_ops), fds[1]) != 0)
			throw std::runtime_error("custom io");
	}

	~SessionPeer()
	{
		// The receive buffer is released separately because it belongs to the caller of
		// fuse_session_receive_buf, not to the session.
		fuse_session_destroy(se_);
		close(peer_);
		free(buf_.mem);
	}

	fuse_lowlevel_session *session() { return se_; }
	int peerFd() const { return peer_; }

	// Sends header and body; len is the real size unless lenOverride is set.
	void send(uint32_t opcode, uint64_t unique, const void *body, size_t size, uint64_t nodeid = 0,
		  uint32_t uid = 0, int64_t lenOverride = -1)
	{
		fuse_in_header in{};
		in.len = lenOverride >= 0 ? static_cast<uint32_t>(lenOverride)
					  : static_cast<uint32_t>(sizeof(in) + size);
		in.opcode = opcode;
		in.unique = unique;
		in.nodeid = nodeid;
		in.uid = uid;
		// Header and body go out in one write, since on a SOCK_SEQPACKET socket a second write
		// would be a second message.
		std::vector<char> msg(sizeof(in) + size);
		std::memcpy(msg.data(), &in, sizeof(in));
		if (size)
			std::memcpy(msg.data() + sizeof(in), body, size);
		ASSERT_EQ(write(peer_, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
	}

	template <class T> void send(uint32_t opcode, uint64_t unique, const T &body, uint64_t nodeid = 0)
	{
		send(opcode, unique, &body, sizeof(body), nodeid);
	}

	// Receives and processes one request on the library's side.
	int serveOne()
	{
		int res = fuse_session_receive_buf(se_, &buf_);
		// Zero means the session has ended and a negative value is an error code; neither leaves a
		// request to process.
		if (res > 0)
			fuse_session_process_buf(se_, &buf_);
		return res;
	}

	bool replyPending() const
	{
		char byte;
		// Peeking leaves the reply in place for readReply. An empty queue gives -1 and a closed
		// peer 0, so both count as no reply.
		return recv(peer_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
	}

	Reply readReply()
	{
		std::vector<char> &msg = scratch_;
		// This blocks until a reply comes, so call it when one is due and use replyPending to
		// check that none is.
		ssize_t n = read(peer_, msg.data(), msg.size());
		Reply reply;
		if (n < static_cast<ssize_t>(sizeof(fuse_out_header))) {
			ADD_FAILURE() << "no reply header, read gave " << n;
			return reply;
		}
		std::memcpy(&reply.header, msg.data(), sizeof(reply.header));
		EXPECT_EQ(reply.header.len, static_cast<uint32_t>(n));
		reply.body.assign(msg.data() + sizeof(fuse_out_header), msg.data() + n);
		return reply;
	}

	Reply request(uint32_t opcode, uint64_t unique, const void *body, size_t size, uint64_t nodeid = 0)
	{
		// Sending, serving and reading run in turn on the calling thread, which works because the
		// socket holds the request and then the reply. An opcode that gets no reply would block in
		// readReply.
		send(opcode, unique, body, size, nodeid);
		EXPECT_GT(serveOne(), 0);
		return readReply();
	}

	// INIT as the module sends it.
	Reply init(uint32_t major = 7, uint32_t minor = 19, uint32_t flags = 0x67800000u, uint64_t unique = 1)
	{
		fuse_init_in in{major, minor, 0x01000000u, flags};
		return request(FUSE_INIT, unique, &in, sizeof(in));
	}

private:
	int peer_ = -1;
	fuse_lowlevel_session *se_ = nullptr;
	fuse_data_buf buf_{};
	std::vector<char> scratch_ = std::vector<char>(1 << 20);
};

} // namespace orvelfs3::test
