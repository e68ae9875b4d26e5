// A file-system process and the module's channel to it, with helpers that
// build request parts and read reply records.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "FsProcess.h"
#include "ZVChannel/Channel.h"
#include "ZVChannel/SocketTransportMedium.h"
#include "ZVChannel/fuse_wire.h"
#include "concurrency/BlockOn.h"
#include "support/UniqueFd.h"

namespace orvelfs3::test {

using Part = ZVChannel::Request::Part;
using Bytes = std::vector<std::byte>;

inline Part bytesPart(const void *data, size_t size)
{
	Bytes copy(static_cast<const std::byte *>(data), static_cast<const std::byte *>(data) + size);
	return Part::managed(static_cast<std::ptrdiff_t>(size),
			     [copy = std::move(copy)](std::span<std::byte> out) { std::memcpy(out.data(), copy.data(), copy.size()); });
}

inline Part namePart(const std::string &name)
{
	return bytesPart(name.c_str(), name.size() + 1);
}

template <class T> Part recordPart(const T &record)
{
	return bytesPart(&record, sizeof(record));
}

// The record at offset at of a reply body; a short body fails the test.
template <class T> T recordOf(const Bytes &body, size_t at = 0)
{
	T value{};
	EXPECT_GE(body.size(), at + sizeof(T));
	if (body.size() >= at + sizeof(T))
		std::memcpy(&value, body.data() + at, sizeof(T));
	return value;
}

class FsChannel {
public:
	explicit FsChannel(const std::string &program, std::vector<std::string> args = {}, bool readyPipe = false,
			   std::vector<std::string> env = {}, bool fdOption = true)
		: process_(program, std::move(args), readyPipe, std::move(env), fdOption)
	{
		channel_ = ZVChannel::Channel::make(
			std::make_unique<ZVChannel::SocketTransportMedium>(support::UniqueFd(process_.takeSocket())));
		concurrency::blockOn(channel_->open());
	}

	~FsChannel()
	{
		if (channel_)
			concurrency::blockOn(channel_->close());
	}

	FsChannel(const FsChannel &) = delete;
	FsChannel &operator=(const FsChannel &) = delete;

	// INIT as the module sends it; the raw reply body.
	Bytes init()
	{
		return process(FUSE_INIT, 0,
			       {recordPart(fuse_init_in{FUSE_KERNEL_VERSION, FUSE_MODULE_MINOR_VERSION,
							FUSE_MODULE_MAX_READAHEAD, FUSE_MODULE_INIT_FLAGS})});
	}

	// Closes the channel and gives the file system's exit status.
	std::optional<int> finish()
	{
		concurrency::blockOn(channel_->close());
		channel_.reset();
		return process_.wait(std::chrono::seconds(30));
	}

	// The reply's body; a FUSE error is thrown as std::system_error.
	Bytes process(uint32_t opcode, uint64_t node, std::vector<Part> parts)
	{
		return send(ZVChannel::Request(opcode, node, getuid(), getgid(), static_cast<uint32_t>(getpid()),
					       std::move(parts)));
	}

	Bytes send(ZVChannel::Request request)
	{
		auto round = [&]() -> concurrency::Task<Bytes> {
			ZVChannel::Reply reply = co_await channel_->process(std::move(request));
			co_return reply.data().bytes();
		};
		try {
			return concurrency::blockOn(round);
		} catch (const std::system_error &e) {
			// the file system went away: show what it said
			if (e.code().value() == EBADMSG && process_.wait(std::chrono::seconds(10)))
				ADD_FAILURE() << "the file system ended: " << process_.errors();
			throw;
		}
	}

	// The FUSE error of a request that must fail, 0 when it succeeded.
	int errorOf(uint32_t opcode, uint64_t node, std::vector<Part> parts)
	{
		try {
			process(opcode, node, std::move(parts));
			return 0;
		} catch (const std::system_error &e) {
			return e.code().value();
		}
	}

	// A request that has no reply.
	void oneWay(uint32_t opcode, uint64_t node, std::vector<Part> parts)
	{
		concurrency::blockOn(channel_->send(ZVChannel::Request(opcode, node, 0, 0, 0, std::move(parts))));
	}

	fuse_entry_out lookup(uint64_t parent, const std::string &name)
	{
		return recordOf<fuse_entry_out>(process(FUSE_LOOKUP, parent, {namePart(name)}));
	}

	FsProcess &fsProcess() { return process_; }
	ZVChannel::Channel &channel() { return *channel_; }

private:
	FsProcess process_;
	std::shared_ptr<ZVChannel::Channel> channel_;
};

} // namespace orvelfs3::test
