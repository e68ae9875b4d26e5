// The request gate, body checks and interrupt matching, driven over the
// socket as the module would.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "Request.h"
#include "Session.h"
#include "SessionPeer.h"

namespace orvelfs3::test {
namespace {

struct GateCase {
	const char *name;
	uint32_t opcode;
	bool afterInit;
	int32_t error;
};

class Gate : public testing::TestWithParam<GateCase> {};

TEST_P(Gate, AnswersWithABareError)
{
	const GateCase &c = GetParam();
	SessionPeer peer(fuse_node_operations{});
	if (c.afterInit) {
		ASSERT_EQ(peer.init().header.error, 0);
	}
	const uint64_t body = 0;
	Reply reply = peer.request(c.opcode, 42, &body, c.opcode == FUSE_INIT ? 0 : sizeof(body), 1);
	EXPECT_EQ(reply.header.unique, 42u);
	EXPECT_EQ(reply.header.error, c.error);
	EXPECT_TRUE(reply.body.empty());
}

INSTANTIATE_TEST_SUITE_P(
	Requests, Gate,
	testing::Values(GateCase{"GetattrBeforeInit", FUSE_GETATTR, false, -EIO},
			GateCase{"DestroyBeforeInit", FUSE_DESTROY, false, -EIO},
			GateCase{"SecondInit", FUSE_INIT, true, -EIO},
			GateCase{"CuseInitAfterInit", CUSE_INIT, true, -EIO},
			GateCase{"Opcode7", 7, true, -ENOSYS}, GateCase{"Opcode19", 19, true, -ENOSYS},
			GateCase{"Opcode48", 48, true, -ENOSYS}, GateCase{"Opcode4095", 4095, true, -ENOSYS},
			GateCase{"Opcode4097", 4097, true, -ENOSYS}),
	[](const testing::TestParamInfo<GateCase> &info) { return std::string(info.param.name); });

TEST(GateDebug, NamesUnknownOpcodes)
{
	LogCapture log;
	SessionPeer peer(fuse_node_operations{}, nullptr, {"-d"});
	ASSERT_EQ(peer.init().header.error, 0);
	peer.request(4097, 7, nullptr, 0, 1);
	EXPECT_NE(log.lines().find("unique: 7, opcode: ??? (4097), nodeid: 1, insize: 40, pid: 0\n"),
		  std::string::npos);
	EXPECT_NE(log.lines().find("opcode: INIT (26)"), std::string::npos);
}

TEST(GateAllowRoot, OtherUsersReachOnlyTheFileOperations)
{
	SessionPeer peer(fuse_node_operations{}, nullptr, {"-o", "allow_root"});
	ASSERT_EQ(peer.init().header.error, 0);
	// neither root nor the owner
	const uint32_t stranger = getuid() == 0 ? 12345 : 0xFFFF0000u;
	const uint64_t body = 0;
	peer.send(FUSE_LOOKUP, 5, &body, sizeof(body), 1, stranger);
	ASSERT_GT(peer.serveOne(), 0);
	EXPECT_EQ(peer.readReply().header.error, -EACCES);

	fuse_read_in read{};
	peer.send(FUSE_READ, 6, &read, sizeof(read), 1, stranger);
	ASSERT_GT(peer.serveOne(), 0);
	// past the gate; no handler serves READ here
	EXPECT_EQ(peer.readReply().header.error, -ENOSYS);
}

struct BodyCase {
	const char *name;
	uint32_t opcode;
	size_t bodySize;       // bytes actually sent after the header
	int64_t announcedLen;  // header len, -1 for the true length
	bool afterInit;
	bool framing; // the lengths disagree: the session ends without a reply
};

class BodyCheck : public testing::TestWithParam<BodyCase> {};

// Each request is handed over in a buffer of exactly its size, so that a
// read past its end is caught by the address sanitizer.
TEST_P(BodyCheck, RefusesWhatDoesNotFit)
{
	const BodyCase &c = GetParam();
	SessionPeer peer(fuse_node_operations{});
	if (c.afterInit) {
		ASSERT_EQ(peer.init().header.error, 0);
	}

	const size_t total = sizeof(fuse_in_header) + c.bodySize;
	char *mem = static_cast<char *>(std::malloc(total));
	ASSERT_NE(mem, nullptr);
	fuse_in_header in{};
	in.len = c.announcedLen >= 0 ? static_cast<uint32_t>(c.announcedLen) : static_cast<uint32_t>(total);
	in.opcode = c.opcode;
	in.unique = 9;
	std::memcpy(mem, &in, sizeof(in));
	// a plausible INIT: 7.19 with the module's flags, cut to bodySize
	const fuse_init_in init{7, 19, 0, FUSE_MODULE_INIT_FLAGS};
	std::memcpy(mem + sizeof(in), &init, std::min(c.bodySize, sizeof(init)));
	if (c.bodySize > sizeof(init))
		std::memset(mem + sizeof(in) + sizeof(init), 0, c.bodySize - sizeof(init));

	fuse_data_buf buf{};
	buf.mem = mem;
	buf.size = total;
	LogCapture log;
	fuse_session_process_buf(peer.session(), &buf);
	std::free(mem);

	if (c.framing) {
		EXPECT_FALSE(peer.replyPending());
		EXPECT_EQ(fuse_session_exited(peer.session()), 1);
		EXPECT_NE(log.lines().find("fuse: request of " + std::to_string(in.len) + " bytes in a message of " +
					   std::to_string(total) + " bytes\n"),
			  std::string::npos)
			<< log.lines();
		return;
	}
	EXPECT_EQ(fuse_session_exited(peer.session()), 0);
	Reply reply = peer.readReply();
	EXPECT_EQ(reply.header.unique, 9u);
	EXPECT_EQ(reply.header.error, -EIO);
	EXPECT_TRUE(reply.body.empty());
}

INSTANTIATE_TEST_SUITE_P(
	Requests, BodyCheck,
	testing::Values(BodyCase{"LenBeyondTheMessage", FUSE_INIT, 16, 40 + 64, false, true},
			BodyCase{"LenBelowTheHeader", FUSE_INIT, 16, 39, false, true},
			BodyCase{"LenZero", FUSE_INIT, 16, 0, false, true},
			// more bytes than announced: a second request glued on, say
			BodyCase{"LenShorterThanTheMessage", FUSE_INIT, 16, 40 + 8, false, true},
			BodyCase{"StatfsWithATail", FUSE_STATFS, 40, 40, true, true},
			BodyCase{"InitWithoutVersion", FUSE_INIT, 4, -1, false, false},
			BodyCase{"InitRecordCutShort", FUSE_INIT, 12, -1, false, false},
			BodyCase{"InterruptWithoutTarget", FUSE_INTERRUPT, 4, -1, true, false}),
	[](const testing::TestParamInfo<BodyCase> &info) { return std::string(info.param.name); });

// Interrupts are matched against requests that pass the gate; a NOTIFY_REPLY
// answering a retrieve is such a request, and its callback sees the mark.
struct RetrieveProbe {
	int calls = 0;
	int interrupted = -1;
	int interruptCallbacks = 0;
	bool hold = false; // keep the request unanswered
	fuse_req_t held = nullptr;
	std::string data;
};

void countInterrupt(fuse_req_t, void *data)
{
	static_cast<RetrieveProbe *>(data)->interruptCallbacks++;
}

void probeRetrieveReply(fuse_req_t req, void *cookie, fuse_ino_t, off_t, fuse_data_bufvec *bufv)
{
	auto *probe = static_cast<RetrieveProbe *>(cookie);
	probe->calls++;
	probe->interrupted = fuse_req_interrupted(req);
	probe->data.assign(static_cast<const char *>(bufv->buf[0].mem), bufv->buf[0].size);
	fuse_req_interrupt_func(req, countInterrupt, probe);
	if (probe->hold)
		probe->held = req;
	else
		fuse_reply_none(req);
}

class InterruptTest : public testing::Test {
protected:
	InterruptTest() : peer_(ops())
	{
		EXPECT_EQ(peer_.init().header.error, 0);
	}

	static fuse_node_operations ops()
	{
		fuse_node_operations ops{};
		ops.retrieve_reply = probeRetrieveReply;
		return ops;
	}

	uint64_t startRetrieve()
	{
		EXPECT_EQ(fuse_lowlevel_notify_retrieve(peer_.session(), 5, 4, 0, &probe_), 0);
		Reply note = peer_.readReply();
		EXPECT_EQ(note.header.unique, 0u);
		EXPECT_EQ(note.header.error, FUSE_NOTIFY_RETRIEVE);
		return note.as<fuse_notify_retrieve_out>().notify_unique;
	}

	void sendNotifyReply(uint64_t unique, const char *data, uint32_t size)
	{
		std::vector<char> body(sizeof(fuse_notify_retrieve_in) + size);
		fuse_notify_retrieve_in in{};
		in.size = size;
		std::memcpy(body.data(), &in, sizeof(in));
		std::memcpy(body.data() + sizeof(in), data, size);
		peer_.send(FUSE_NOTIFY_REPLY, unique, body.data(), body.size(), 5);
		ASSERT_GT(peer_.serveOne(), 0);
	}

	void sendInterrupt(uint64_t unique, uint64_t target)
	{
		fuse_interrupt_in in{target};
		peer_.send(FUSE_INTERRUPT, unique, in);
		ASSERT_GT(peer_.serveOne(), 0);
	}

	SessionPeer peer_;
	RetrieveProbe probe_;
};

TEST_F(InterruptTest, AnEarlyInterruptMarksItsTargetWhenItArrives)
{
	const uint64_t target = startRetrieve();
	EXPECT_EQ(target, 1u);
	sendInterrupt(100, target);
	EXPECT_FALSE(peer_.replyPending());

	sendNotifyReply(target, "data", 4);
	EXPECT_EQ(probe_.calls, 1);
	EXPECT_EQ(probe_.interrupted, 1);
	// a callback registered after the mark runs at once
	EXPECT_EQ(probe_.interruptCallbacks, 1);
	EXPECT_EQ(probe_.data, "data");
	EXPECT_FALSE(peer_.replyPending());
}

TEST_F(InterruptTest, AnInterruptForARequestInFlightRunsItsCallback)
{
	probe_.hold = true;
	const uint64_t target = startRetrieve();
	sendNotifyReply(target, "data", 4);
	ASSERT_NE(probe_.held, nullptr);
	EXPECT_EQ(probe_.interrupted, 0);
	EXPECT_EQ(probe_.interruptCallbacks, 0);

	sendInterrupt(101, target);
	EXPECT_EQ(probe_.interruptCallbacks, 1);
	EXPECT_EQ(fuse_req_interrupted(probe_.held), 1);
	EXPECT_FALSE(peer_.replyPending());
	fuse_reply_none(probe_.held);

	// the request is gone: a second INTERRUPT for it now waits instead
	sendInterrupt(102, target);
	EXPECT_EQ(probe_.interruptCallbacks, 1);
}

TEST_F(InterruptTest, AnInterruptForARequestThatNeverComesIsAnsweredEagainOnce)
{
	sendInterrupt(200, 999);
	sendInterrupt(201, 999); // same target: dropped
	EXPECT_FALSE(peer_.replyPending());

	// a NOTIFY_REPLY that matches no retrieve is finished silently
	sendNotifyReply(77, "x", 1);
	Reply reply = peer_.readReply();
	EXPECT_EQ(reply.header.unique, 200u);
	EXPECT_EQ(reply.header.error, -EAGAIN);
	EXPECT_FALSE(peer_.replyPending());
	EXPECT_EQ(probe_.calls, 0);
}

// Interrupts racing with the file system answering on another thread: each
// one either reaches its target's callback or waits and is later answered
// EAGAIN, never both and never lost.
TEST_F(InterruptTest, RacesWithAnswersOnAnotherThread)
{
	constexpr int kRounds = 100;
	probe_.hold = true;
	int eagains = 0;
	auto drain = [&] {
		while (peer_.replyPending()) {
			Reply reply = peer_.readReply();
			EXPECT_EQ(reply.header.error, -EAGAIN);
			eagains++;
		}
	};
	std::atomic<int> callbacks{0};
	for (int round = 0; round < kRounds; round++) {
		probe_.interruptCallbacks = 0;
		const uint64_t target = startRetrieve();
		sendNotifyReply(target, "data", 4);
		drain();
		ASSERT_NE(probe_.held, nullptr);
		fuse_req_t held = probe_.held;
		probe_.held = nullptr;
		std::thread answer([held] { fuse_reply_none(held); });
		sendInterrupt(10000 + round, target);
		answer.join();
		callbacks += probe_.interruptCallbacks;
	}
	drain();
	const int waiting = kRounds - callbacks - eagains;
	EXPECT_GE(waiting, 0);
	EXPECT_LE(waiting, 1);
}

TEST_F(InterruptTest, ARetrieveAnswerShorterThanItsSizeIsDropped)
{
	LogCapture log;
	const uint64_t target = startRetrieve();
	std::vector<char> body(sizeof(fuse_notify_retrieve_in) + 2);
	fuse_notify_retrieve_in in{};
	in.size = 4; // claims more than follows
	std::memcpy(body.data(), &in, sizeof(in));
	peer_.send(FUSE_NOTIFY_REPLY, target, body.data(), body.size(), 5);
	ASSERT_GT(peer_.serveOne(), 0);
	EXPECT_EQ(probe_.calls, 0);
	EXPECT_FALSE(peer_.replyPending());
	EXPECT_NE(log.lines().find("fuse: retrieve reply: buffer size too small\n"), std::string::npos);
}

} // namespace
} // namespace orvelfs3::test

namespace orvelfs3::test {
namespace {

// INTERRUPTs for targets that never come: the queue keeps the newest up
// to its cap and drops the oldest, whatever the peer sends.
TEST(InterruptLife, WaitingInterruptsAreCappedOldestFirst)
{
	SessionPeer peer(fuse_node_operations{});
	ASSERT_EQ(peer.init().header.error, 0);
	constexpr uint64_t kSent = kMaxWaitingInterrupts * 3;
	for (uint64_t i = 0; i < kSent; i++) {
		const fuse_interrupt_in in{1000000 + i};
		peer.send(FUSE_INTERRUPT, 10 + i, in);
		ASSERT_GT(peer.serveOne(), 0);
	}
	fuse_lowlevel_session *se = peer.session();
	{
		std::lock_guard guard(se->lock);
		EXPECT_EQ(se->interruptIndex.size(), kMaxWaitingInterrupts);
		size_t listed = 0;
		for (ListLink *l = se->interrupts.next; l != &se->interrupts; l = l->next)
			listed++;
		EXPECT_EQ(listed, kMaxWaitingInterrupts);
		EXPECT_EQ(static_cast<fuse_request *>(se->interrupts.next)->intr_unique,
			  1000000 + kSent - kMaxWaitingInterrupts);
		EXPECT_EQ(se->interruptIndex.count(1000000), 0u);
		EXPECT_EQ(se->interruptIndex.count(1000000 + kSent - 1), 1u);
	}
	EXPECT_FALSE(peer.replyPending());
}

// The sanitizer's leak check fails this test if a waiting INTERRUPT
// outlives its session.
TEST(InterruptLife, WaitingInterruptsGoWithTheSession)
{
	SessionPeer peer(fuse_node_operations{});
	ASSERT_EQ(peer.init().header.error, 0);
	const fuse_interrupt_in in{12345};
	peer.send(FUSE_INTERRUPT, 300, in);
	ASSERT_GT(peer.serveOne(), 0);
	EXPECT_FALSE(peer.replyPending());
}

} // namespace
} // namespace orvelfs3::test
