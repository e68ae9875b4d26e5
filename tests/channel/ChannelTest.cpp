#include "ZVChannel/Channel.h"
#include "ZVChannel/SocketTransportMedium.h"

#include "ChannelTestSupport/ScriptedPeer.h"

#include "ZVFoundation/AsyncSemaphore.h"

#include "concurrency/BlockOn.h"
#include "concurrency/SerialExecutor.h"
#include "concurrency/Spawn.h"
#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

using namespace ZVChannel;
using ZVChannel::testing::ScriptedPeer;
using concurrency::blockOn;

std::shared_ptr<Channel> channelOver(ScriptedPeer& peer) {
  return Channel::make(std::make_unique<SocketTransportMedium>(peer.takeModuleSocket()));
}

std::shared_ptr<Channel> openChannelOver(ScriptedPeer& peer) {
  auto channel = channelOver(peer);
  blockOn(channel->open());
  return channel;
}

// Runs `operation` and returns the ChannelError code it failed with.
template <class Operation> std::optional<Channel::Error::Code> channelError(Operation operation) {
  try {
    blockOn(operation);
  } catch (const Channel::Error& error) {
    return error.code();
  }
  return std::nullopt;
}

// The errno of the std::system_error an awaited handle fails with, or -1.
template <class Handle> int posixErrorOf(Handle& handle) {
  try {
    handle.wait();
  } catch (const std::system_error& error) {
    return error.code().value();
  } catch (...) {
    return -2;
  }
  return -1;
}

template <class Handle> bool failsWithClosed(Handle& handle) {
  try {
    handle.wait();
  } catch (const Channel::Error& error) {
    return error.code() == Channel::Error::Code::closed;
  }
  return false;
}

// Checks a condition until it holds or a generous time has passed.
bool eventually(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::vector<std::byte> bytesOf(const std::string& text) {
  auto span = std::as_bytes(std::span(text.data(), text.size()));
  return {span.begin(), span.end()};
}

TEST(Channel, StatesRefuseCallsOutOfOrder) {
  ScriptedPeer peer;
  auto channel = channelOver(peer);
  using Code = Channel::Error::Code;
  EXPECT_EQ(channelError(channel->process(Request::statfs())), Code::notConnected);
  EXPECT_EQ(channelError(channel->send(Request::statfs())), Code::notConnected);
  EXPECT_EQ(channelError(channel->interrupt(Request::statfs())), Code::notConnected);
  EXPECT_EQ(channelError(channel->close()), Code::unexpectedState);
  blockOn(channel->open());
  EXPECT_EQ(channelError(channel->open()), Code::unexpectedState);
  blockOn(channel->close());
  EXPECT_EQ(channelError(channel->close()), Code::unexpectedState);
  EXPECT_EQ(channelError(channel->open()), Code::unexpectedState);
  EXPECT_EQ(channelError(channel->process(Request::statfs())), Code::notConnected);
}

TEST(Channel, RepliesAnsweredInReverseOrderReachTheirOwnRequests) {
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  auto first = concurrency::spawn(channel->process(Request(FUSE_GETATTR, 2, 0, 0, 0)));
  auto a = peer.readRequest();
  auto second = concurrency::spawn(channel->process(Request(FUSE_GETATTR, 3, 0, 0, 0)));
  auto b = peer.readRequest();
  ASSERT_TRUE(a && b);

  peer.reply(a->header.unique + b->header.unique + 1000, 0, bytesOf("stray")); // nobody waits for it
  peer.reply(b->header.unique, 0, bytesOf("for b"));
  peer.reply(a->header.unique, 0, bytesOf("for a"));

  Reply replyA = first.wait();
  Reply replyB = second.wait();
  EXPECT_EQ(replyA.unique(), a->header.unique);
  EXPECT_EQ(replyB.unique(), b->header.unique);
  EXPECT_EQ(replyA.data().bytes(), bytesOf("for a"));
  EXPECT_EQ(replyB.data().bytes(), bytesOf("for b"));
  blockOn(channel->close());
}

TEST(Channel, ReplyErrorsBecomePosixErrors) {
  struct Case {
    std::int32_t error;
    int expected;
  };
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  for (Case c : {Case{-13, EACCES}, Case{-2, ENOENT}, Case{-1000, ENXIO}, Case{INT32_MIN, ENXIO},
                 Case{7, ENXIO}}) {
    SCOPED_TRACE(c.error);
    auto pending = concurrency::spawn(channel->process(Request(FUSE_LOOKUP, 1, 0, 0, 0)));
    auto request = peer.readRequest();
    ASSERT_TRUE(request);
    peer.reply(request->header.unique, c.error);
    EXPECT_EQ(posixErrorOf(pending), c.expected);
  }
  // Success with a 120-byte body.
  auto pending = concurrency::spawn(channel->process(Request(FUSE_GETATTR, 1, 0, 0, 0)));
  auto request = peer.readRequest();
  ASSERT_TRUE(request);
  fuse_attr_out out{};
  out.attr.ino = 42;
  peer.replyRecord(request->header.unique, out);
  Reply reply = pending.wait();
  EXPECT_EQ(reply.count(), 120);
  EXPECT_EQ(reply.consumedCount(), 0);
  EXPECT_EQ(reply.consume<fuse_attr_out>().attr.ino, 42u);
  blockOn(channel->close());
}

TEST(Channel, NotificationsArriveWithoutDisturbingRequests) {
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  auto pending = concurrency::spawn(channel->process(Request::statfs()));
  auto request = peer.readRequest();
  ASSERT_TRUE(request);
  peer.notify(-3, bytesOf("dropped")); // not a valid code
  peer.notify(FUSE_NOTIFY_INVAL_INODE, bytesOf("body"));
  peer.reply(request->header.unique, 0);

  EXPECT_EQ(pending.wait().count(), 0);
  auto notification = blockOn(channel->notifications().next());
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->type(), 2u);
  EXPECT_EQ(notification->data().bytes(), bytesOf("body"));
  blockOn(channel->close());
  EXPECT_FALSE(blockOn(channel->notifications().next()));
}

TEST(Channel, InterruptWritesNothingAndSendExpectsNoReply) {
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  blockOn(channel->interrupt(Request::statfs()));
  Request forget(FUSE_FORGET, 5, 0, 0, 0, Request::Part::managed<fuse_forget_in>([](fuse_forget_in& in) {
                   in.nlookup = 3;
                 }));
  blockOn(channel->send(forget));
  // The first bytes on the wire are the FORGET: the interrupt sent none.
  auto received = peer.readRequest();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->header.opcode, static_cast<std::uint32_t>(FUSE_FORGET));
  EXPECT_EQ(received->header.unique, forget.unique());
  EXPECT_EQ(received->record<fuse_forget_in>().nlookup, 3u);
  blockOn(channel->close());
}

TEST(Channel, CloseFailsEveryWaitingRequestAndClosesTheSocket) {
  oslog::ScopedLogCapture capture;
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  using Handle = decltype(concurrency::spawn(channel->process(Request::statfs())));
  std::vector<Handle> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(concurrency::spawn(channel->process(Request::statfs())));
    ASSERT_TRUE(peer.readRequest());
  }
  blockOn(channel->close());
  for (auto& handle : pending) EXPECT_TRUE(failsWithClosed(handle));
  EXPECT_TRUE(peer.waitForEndOfStream());
  EXPECT_TRUE(capture.contains("channel", oslog::Level::info, "socket closed"));
  EXPECT_FALSE(blockOn(channel->notifications().next()));
  EXPECT_EQ(channelError(channel->process(Request::statfs())), Channel::Error::Code::notConnected);
}

TEST(Channel, ThePeerLeavingFailsWaitingAndLaterRequestsAsNotConnected) {
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  std::atomic<int> gone{0};
  channel->whenPeerGone([&] { ++gone; });
  auto pending = concurrency::spawn(channel->process(Request::statfs()));
  ASSERT_TRUE(peer.readRequest());
  peer.close();
  EXPECT_EQ(posixErrorOf(pending), ENOTCONN);
  // The reader fails the waiting requests before it runs the handler.
  EXPECT_TRUE(eventually([&] { return gone.load() == 1; }));
  // The connection is over: a later request fails with the same cause at
  // once, rather than being written to a socket nobody reads.
  auto later = concurrency::spawn(channel->process(Request::statfs()));
  EXPECT_EQ(posixErrorOf(later), ENOTCONN);
  EXPECT_FALSE(blockOn(channel->notifications().next()));
  // A handler given after the end runs at once.
  bool late = false;
  channel->whenPeerGone([&] { late = true; });
  EXPECT_TRUE(late);
  blockOn(channel->close()); // still works
  EXPECT_EQ(gone.load(), 1);
}

TEST(Channel, ClosingItselfIsNoPeerGone) {
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  bool gone = false;
  channel->whenPeerGone([&] { gone = true; });
  blockOn(channel->close());
  peer.close();
  EXPECT_FALSE(gone);
}

TEST(Channel, ReleasingTheChannelFailsWaitingRequests) {
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  auto pending = concurrency::spawn(channel->process(Request::statfs()));
  ASSERT_TRUE(peer.readRequest());
  // A state change is a barrier, so once it has answered the request above is
  // past its write and only waits for the reply.
  EXPECT_EQ(channelError(channel->open()), Channel::Error::Code::unexpectedState);
  channel.reset();
  EXPECT_TRUE(failsWithClosed(pending));
  EXPECT_TRUE(peer.waitForEndOfStream());
}

// A transport whose first write waits for the test to let it through.
class GatedTransport final : public TransportMedium {
public:
  ZVFoundation::AsyncSemaphore gate{0};
  std::atomic<int> writesStarted = 0;

  void activate(ReadHandler) override {}
  concurrency::Task<void> write(DiscontiguousData) override {
    if (++writesStarted == 1) co_await gate.wait();
  }
  concurrency::Task<void> deactivate() override { co_return; }
};

// A transport whose writes find the peer gone before its reader does.
class BrokenPipeTransport final : public TransportMedium {
public:
  void activate(ReadHandler) override {}
  concurrency::Task<void> write(DiscontiguousData) override {
    throw std::system_error(EPIPE, std::generic_category());
    co_return;
  }
  concurrency::Task<void> deactivate() override { co_return; }
};

// Whichever end notices first, a caller learns the connection is gone, as a
// FUSE mount's callers do when its server goes.
TEST(Channel, AWriteThatFindsThePeerGoneFailsAsNotConnected) {
  auto channel = Channel::make(std::make_unique<BrokenPipeTransport>());
  blockOn(channel->open());
  auto processing = concurrency::spawn(channel->process(Request::statfs()));
  EXPECT_EQ(posixErrorOf(processing), ENOTCONN);
  auto sending = concurrency::spawn(channel->send(Request::statfs()));
  EXPECT_EQ(posixErrorOf(sending), ENOTCONN);
}

TEST(Channel, ARequestAfterCloseBeganFindsTheChannelGone) {
  auto transport = std::make_unique<GatedTransport>();
  GatedTransport& gated = *transport;
  auto channel = Channel::make(std::move(transport));
  blockOn(channel->open());
  auto writing = concurrency::spawn(channel->send(Request::statfs()));
  ASSERT_TRUE(eventually([&] { return gated.writesStarted == 1; }));
  // close() does not wait for the write under way; a request after it must
  // never reach the transport.
  // One serial executor: close() has handed in its barrier before the late
  // request starts.
  concurrency::SerialExecutor serial("channel.test");
  auto closing = concurrency::spawn(channel->close(), concurrency::TaskOptions(serial));
  auto late = concurrency::spawn(channel->process(Request::statfs()), concurrency::TaskOptions(serial));
  gated.gate.signal();
  writing.wait();
  closing.wait();
  try {
    late.wait();
    ADD_FAILURE() << "a request after close() succeeded";
  } catch (const Channel::Error& error) {
    EXPECT_EQ(error.code(), Channel::Error::Code::notConnected);
  }
  EXPECT_EQ(gated.writesStarted, 1);
}

// A message above the transport's cap is read past: a reply fails only its
// own request (EIO, as the kernel answers a reply it cannot take), an
// unsolicited one is dropped, and the connection carries on.
TEST(Channel, MessagesAboveTheCapAreDroppedWithoutEndingTheConnection) {
  constexpr std::uint32_t kCap = 4096;
  ScriptedPeer peer;
  auto channel = Channel::make(std::make_unique<SocketTransportMedium>(peer.takeModuleSocket(), kCap));
  blockOn(channel->open());
  std::vector<std::byte> big(kCap, std::byte{'b'});

  peer.notify(FUSE_NOTIFY_INVAL_INODE, big);
  peer.writeRaw(ScriptedPeer::frame(16 + static_cast<std::uint32_t>(big.size()), 0, 987654321, big)); // nobody waits
  auto tooLong = concurrency::spawn(channel->process(Request::statfs()));
  auto first = peer.readRequest();
  ASSERT_TRUE(first);
  peer.reply(first->header.unique, 0, big);
  EXPECT_EQ(posixErrorOf(tooLong), EIO);

  peer.notify(FUSE_NOTIFY_INVAL_INODE, bytesOf("small"));
  auto next = concurrency::spawn(channel->process(Request::statfs()));
  auto second = peer.readRequest();
  ASSERT_TRUE(second);
  peer.reply(second->header.unique, 0, bytesOf("fine"));
  EXPECT_EQ(next.wait().data().bytes(), bytesOf("fine"));
  auto kept = blockOn(channel->notifications().next());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data().bytes(), bytesOf("small"));
  blockOn(channel->close());
}

// A peer that stops reading holds the requests written to it, but no pool
// thread: other work goes on, and close() breaks the stall.
TEST(Channel, APeerThatStopsReadingPinsNoThreadAndCloseBreaksTheStall) {
  constexpr int kWrites = 64; // more than the pool has threads
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  std::vector<std::byte> payload(1u << 20, std::byte{'w'});
  using Handle = decltype(concurrency::spawn(channel->process(Request::statfs())));
  std::vector<Handle> stalled;
  for (int i = 0; i < kWrites; ++i) {
    Request request(FUSE_WRITE, 2, 0, 0, 0, Request::Part::managed<fuse_write_in>([](fuse_write_in& in) {
                      in.size = 1u << 20;
                    }),
                    Request::Part::unmanaged(DiscontiguousData::Buffer::adopting(payload)));
    stalled.push_back(concurrency::spawn(channel->process(std::move(request))));
  }
  // Every one of them gets to wait: none is stuck in a thread.
  auto quick = concurrency::spawn([]() -> concurrency::Task<int> { co_return 7; });
  auto doneSoon = std::async(std::launch::async, [&] { return quick.wait(); });
  ASSERT_EQ(doneSoon.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the pool is pinned";
  EXPECT_EQ(doneSoon.get(), 7);

  auto closing = std::async(std::launch::async, [&] { blockOn(channel->close()); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "close() waits for the stall";
  closing.get();
  for (auto& handle : stalled) {
    try {
      handle.wait();
      ADD_FAILURE() << "a stalled request succeeded";
    } catch (const Channel::Error& error) {
      EXPECT_EQ(error.code(), Channel::Error::Code::closed);
    }
  }
}

// A transport that cannot start.
class FailingTransport final : public TransportMedium {
public:
  std::atomic<int> writes = 0;
  void activate(ReadHandler) override { throw std::system_error(EMFILE, std::generic_category()); }
  concurrency::Task<void> write(DiscontiguousData) override {
    ++writes;
    co_return;
  }
  concurrency::Task<void> deactivate() override { co_return; }
};

TEST(Channel, AFailedActivationLeavesTheChannelClosed) {
  auto transport = std::make_unique<FailingTransport>();
  FailingTransport& failing = *transport;
  auto channel = Channel::make(std::move(transport));
  EXPECT_THROW(blockOn(channel->open()), std::system_error);
  // Nobody reads replies: a request fails instead of waiting for ever.
  auto later = std::async(std::launch::async, [&] { return channelError(channel->process(Request::statfs())); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a request waits for ever";
  EXPECT_EQ(later.get(), Channel::Error::Code::notConnected);
  EXPECT_EQ(channelError(channel->open()), Channel::Error::Code::unexpectedState);
  EXPECT_EQ(failing.writes.load(), 0);
  EXPECT_FALSE(blockOn(channel->notifications().next()));
}

// Many tasks writing multi-region requests at once: every frame the peer
// reads is whole, and every reply carries its own request's payload back.
TEST(Channel, ConcurrentRequestsNeverInterleaveFrames) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 1000;
  ScriptedPeer peer;
  auto channel = openChannelOver(peer);
  std::atomic<int> badFrames{0};
  peer.serve([&](ScriptedPeer& self, const ScriptedPeer::ReceivedRequest& request) {
    // Body: a fuse_write_in whose fh is the node id, then `size` bytes of the
    // node id's low byte.
    auto in = request.record<fuse_write_in>();
    bool whole = request.header.opcode == FUSE_WRITE && in.fh == request.header.nodeid &&
                 request.body.size() == sizeof(fuse_write_in) + in.size;
    for (std::size_t i = sizeof(fuse_write_in); whole && i < request.body.size(); ++i)
      whole = request.body[i] == std::byte(static_cast<unsigned char>(in.fh));
    if (!whole) ++badFrames;
    self.reply(request.header.unique, 0, std::span(request.body).subspan(sizeof(fuse_write_in)));
  });

  std::atomic<int> wrongReplies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::uint64_t tag = static_cast<std::uint64_t>(t) * kRequests + static_cast<std::uint64_t>(i) + 1;
        std::size_t size = 1 + static_cast<std::size_t>((t * 131 + i * 17) % 300);
        std::vector<std::byte> payload(size, std::byte(static_cast<unsigned char>(tag)));
        Request request(FUSE_WRITE, tag, 0, 0, 0,
                        Request::Part::managed<fuse_write_in>([&](fuse_write_in& in) {
                          in.fh = tag;
                          in.size = static_cast<std::uint32_t>(size);
                        }),
                        Request::Part::unmanaged(DiscontiguousData::Buffer::adopting(payload)));
        try {
          Reply reply = blockOn(channel->process(request));
          bool mine = reply.unique() == request.unique() && reply.data().bytes() == payload;
          if (!mine) ++wrongReplies;
        } catch (...) {
          ++wrongReplies;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(badFrames.load(), 0);
  EXPECT_EQ(wrongReplies.load(), 0);
  blockOn(channel->close());
  peer.stop();
}

// ---- Reply destinations ------------------------------------------------------------

// Memory a request lends for its reply's body: filled with a mark beyond what
// a reply may write, its owner reporting when everyone has let go of it.
struct LentBytes {
  static constexpr std::byte kMark{0xEE};
  std::vector<std::byte> bytes;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

  explicit LentBytes(std::size_t size) : bytes(size, kMark) {}
  // The first `room` bytes, for one request; the caller keeps no owner.
  BodyDestination lend(std::size_t room) {
    std::shared_ptr<const void> owner(new int(0), [released = released](const int* p) {
      delete p;
      released->store(true);
    });
    return {std::span(bytes).first(room), std::move(owner)};
  }
  bool untouchedFrom(std::size_t from) const {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                       [](std::byte b) { return b == kMark; });
  }
};

std::vector<std::byte> pattern(std::size_t size, int seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::byte((i * 13 + seed) % 251);
  return bytes;
}

// A body that fits goes into the destination and nowhere else; anything else
// (too long, an error, a reply nobody waits for) leaves it untouched. Either
// way the stream stays in frame for the next reply.
TEST(Channel, ABodyGoesIntoItsRequestsDestinationOnlyWhenItFitsAndSucceeds) {
  struct Case {
    const char* name;
    std::int32_t error;
    std::size_t body;
    bool strayFirst; // a reply for a unique nobody waits for comes first
    bool lands;
  };
  constexpr std::size_t kRoom = 70000;
  const Case cases[] = {
      {"fits", 0, 65536, false, true},
      {"fills it exactly", 0, kRoom, false, true},
      {"small", 0, 10, false, true},
      {"longer than the room", 0, kRoom + 1, false, false},
      {"an error with a body", -EIO, 100, false, false},
      {"after a stray reply", 0, 300, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    auto channel = openChannelOver(peer);
    LentBytes lent(kRoom + 100);
    Request request(FUSE_READ, 2, 0, 0, 0);
    request.setReplyDestination(lent.lend(kRoom));
    const std::vector<std::byte> body = pattern(c.body, 1);
    {
      auto pending = concurrency::spawn(channel->process(std::move(request)));
      auto received = peer.readRequest();
      ASSERT_TRUE(received);
      if (c.strayFirst) peer.reply(received->header.unique + 1000, 0, pattern(kRoom, 2));
      peer.reply(received->header.unique, c.error, body);
      if (c.error != 0) {
        EXPECT_EQ(posixErrorOf(pending), -c.error);
        EXPECT_TRUE(lent.untouchedFrom(0));
      } else {
        Reply reply = pending.wait();
        EXPECT_EQ(reply.data().bytes(), body);
        const bool inPlace = reply.data().regions().size() == 1 &&
                             reply.data().regions()[0]->bytes().data() == lent.bytes.data();
        EXPECT_EQ(inPlace, c.lands);
        if (c.lands) {
          EXPECT_TRUE(std::equal(body.begin(), body.end(), lent.bytes.begin()));
          EXPECT_TRUE(lent.untouchedFrom(c.body));
          // The reply refers to the bytes: they stay lent while it lives.
          EXPECT_FALSE(lent.released->load());
        } else {
          EXPECT_TRUE(lent.untouchedFrom(0));
        }
      }
    }
    // Nothing keeps the bytes once the request and its reply are gone.
    EXPECT_TRUE(eventually([&] { return lent.released->load(); }));
    // In frame: the next reply arrives whole.
    auto next = concurrency::spawn(channel->process(Request(FUSE_GETATTR, 3, 0, 0, 0)));
    auto nextReceived = peer.readRequest();
    ASSERT_TRUE(nextReceived);
    peer.reply(nextReceived->header.unique, 0, bytesOf("next"));
    EXPECT_EQ(next.wait().data().bytes(), bytesOf("next"));
    blockOn(channel->close());
  }
}

// Large bodies, several in flight at once and answered out of order, each land whole in
// their own request's bytes, also those the transport delivers after later ones.
TEST(Channel, LargeBodiesLandWholeInTheirOwnDestinations) {
  constexpr int kRequests = 12;
  constexpr std::size_t kBody = 1u << 20;
  ScriptedPeer peer;
  // Room for replies to queue behind each other, as the library's socket has.
  int room = 4 << 20;
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  auto channel = openChannelOver(peer);
  std::vector<std::unique_ptr<LentBytes>> lent;
  std::vector<concurrency::TaskHandle<Reply>> pending;
  std::vector<std::uint64_t> uniques; // of request i
  for (int i = 0; i < kRequests; ++i) {
    lent.push_back(std::make_unique<LentBytes>(kBody));
    Request request(FUSE_READ, 2, 0, 0, 0);
    request.setReplyDestination(lent.back()->lend(kBody));
    uniques.push_back(request.unique());
    pending.push_back(concurrency::spawn(channel->process(std::move(request))));
  }
  std::vector<std::uint64_t> order;
  for (int i = 0; i < kRequests; ++i) {
    auto received = peer.readRequest();
    ASSERT_TRUE(received);
    order.push_back(received->header.unique);
  }
  // Last asked, first answered, all in one write so that they queue; request i gets pattern i.
  std::reverse(order.begin(), order.end());
  std::vector<std::byte> replies;
  for (std::uint64_t unique : order) {
    const int index = static_cast<int>(std::find(uniques.begin(), uniques.end(), unique) - uniques.begin());
    auto frame = ScriptedPeer::frame(static_cast<std::uint32_t>(16 + kBody), 0, unique, pattern(kBody, index));
    replies.insert(replies.end(), frame.begin(), frame.end());
  }
  peer.writeRaw(replies);
  for (int i = 0; i < kRequests; ++i) {
    Reply reply = pending[static_cast<std::size_t>(i)].wait();
    const auto expected = pattern(kBody, i);
    EXPECT_EQ(reply.data().bytes(), expected) << "request " << i;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lent[static_cast<std::size_t>(i)]->bytes.begin()))
        << "request " << i;
  }
  pending.clear();
  for (auto& bytes : lent) EXPECT_TRUE(eventually([&] { return bytes->released->load(); }));
  blockOn(channel->close());
}

// A transport driven by hand: the test places bodies and delivers messages itself.
class ManualTransport final : public TransportMedium {
public:
  ReadHandler handler;
  BodyPlacer placer;
  std::mutex lock;
  std::vector<std::uint64_t> uniques; // of the requests written, in order

  void activate(ReadHandler readHandler) override { handler = std::move(readHandler); }
  void activate(ReadHandler readHandler, BodyPlacer bodyPlacer) override {
    handler = std::move(readHandler);
    placer = std::move(bodyPlacer);
  }
  concurrency::Task<void> write(DiscontiguousData message) override {
    auto header = message.read<fuse_in_header>(0);
    std::lock_guard guard(lock);
    uniques.push_back(header.unique);
    co_return;
  }
  concurrency::Task<void> deactivate() override { co_return; }
};

// A transport may place the next reply's body before it delivers the one before (it copies
// bodies out elsewhere): each reply still reaches its own request.
TEST(Channel, RepliesPlacedBeforeTheFirstIsDeliveredEachReachTheirRequest) {
  auto owned = std::make_unique<ManualTransport>();
  ManualTransport& transport = *owned;
  auto channel = Channel::make(std::move(owned));
  blockOn(channel->open());
  constexpr std::size_t kBody = 4096;
  LentBytes first(kBody);
  LentBytes second(kBody);
  std::vector<concurrency::TaskHandle<Reply>> pending;
  std::vector<std::uint64_t> uniques; // of request i
  for (LentBytes* lent : {&first, &second}) {
    Request request(FUSE_READ, 2, 0, 0, 0);
    request.setReplyDestination(lent->lend(kBody));
    uniques.push_back(request.unique());
    pending.push_back(concurrency::spawn(channel->process(std::move(request))));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(transport.lock);
    return transport.uniques.size() == 2;
  }));
  std::vector<DiscontiguousData> messages;
  for (int i = 0; i < 2; ++i) {
    fuse_out_header header{static_cast<std::uint32_t>(16 + kBody), 0, uniques[static_cast<std::size_t>(i)]};
    std::optional<BodyDestination> destination = transport.placer(header);
    ASSERT_TRUE(destination);
    const auto body = pattern(kBody, i);
    std::copy(body.begin(), body.end(), destination->bytes.begin());
    DiscontiguousData message{DiscontiguousData::Buffer::copying(std::span(reinterpret_cast<const std::byte*>(&header), sizeof header))};
    message.append(std::make_shared<DiscontiguousData::Buffer>(destination->bytes.data(), kBody,
                                                               [owner = destination->owner](void*, std::size_t) {}));
    messages.push_back(std::move(message));
  }
  for (auto& message : messages) transport.handler(TransportMedium::ReadResult::success(std::move(message)));
  messages.clear();
  for (int i = 0; i < 2; ++i) {
    Reply reply = pending[static_cast<std::size_t>(i)].wait();
    EXPECT_EQ(reply.data().bytes(), pattern(kBody, i)) << "reply " << i;
  }
  blockOn(channel->close());
}

// Waits for the reply of `processing` and says whether the bytes it lent had
// been let go by then, and how it failed (errno, or -1 for a closed channel).
concurrency::Task<std::pair<bool, int>> endOfLending(concurrency::Task<Reply> processing,
                                                     std::shared_ptr<std::atomic<bool>> released) {
  int failure = 0;
  try {
    Reply reply = co_await std::move(processing);
  } catch (const std::system_error& error) {
    failure = error.code().value();
  } catch (const Channel::Error& error) {
    failure = error.code() == Channel::Error::Code::closed ? -1 : -2;
  }
  co_return std::pair<bool, int>{released->load(), failure};
}

// A body that stops halfway while the channel ends (close, the peer gone, the
// channel released): the request fails only once the reader has let go of
// the bytes it was filling, never while it may still write there.
TEST(Channel, ARequestWhoseBodyStopsHalfwayEndsOnlyAfterTheReaderLetsGoOfItsBytes) {
  enum class Ending { close, peerGone, release };
  const std::pair<Ending, int> cases[] = {{Ending::close, -1}, {Ending::peerGone, ENOTCONN}, {Ending::release, -1}};
  for (auto [ending, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(ending));
    ScriptedPeer peer;
    support::UniqueFd moduleSocket = peer.takeModuleSocket();
    support::UniqueFd watch(::fcntl(moduleSocket.get(), F_DUPFD_CLOEXEC, 0));
    auto channel = Channel::make(std::make_unique<SocketTransportMedium>(std::move(moduleSocket)));
    blockOn(channel->open());
    constexpr std::size_t kBody = 256 * 1024;
    LentBytes lent(kBody);
    Request request(FUSE_READ, 2, 0, 0, 0);
    request.setReplyDestination(lent.lend(kBody));
    auto pending = concurrency::spawn(endOfLending(channel->process(std::move(request)), lent.released));
    auto received = peer.readRequest();
    ASSERT_TRUE(received);
    auto frame = ScriptedPeer::frame(16 + kBody, 0, received->header.unique, pattern(kBody, 3));
    peer.writeRaw(std::span(frame).first(16 + kBody / 2));
    // Everything sent has been taken off the socket: the reader is inside
    // the body, waiting for the rest.
    ASSERT_TRUE(eventually([&] {
      int queued = -1;
      return ::ioctl(watch.get(), FIONREAD, &queued) == 0 && queued == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    switch (ending) {
    case Ending::close: blockOn(channel->close()); break;
    case Ending::peerGone: peer.close(); break;
    case Ending::release: channel.reset(); break;
    }
    auto [releasedFirst, failure] = pending.wait();
    EXPECT_TRUE(releasedFirst);
    EXPECT_EQ(failure, expected);
    EXPECT_TRUE(std::equal(frame.begin() + 16, frame.begin() + 16 + kBody / 2, lent.bytes.begin()));
  }
}

TEST(NotificationStream, KeepsTheNewestAndDropsTheOldest) {
  NotificationStream stream(3);
  for (std::uint32_t code = 1; code <= 5; ++code) stream.yield(Notification(code, {}));
  stream.finish();
  stream.yield(Notification(9, {})); // after the end: ignored
  EXPECT_EQ(stream.droppedCount(), 2u);
  std::vector<std::uint32_t> seen;
  while (auto next = blockOn(stream.next())) seen.push_back(next->type());
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{3, 4, 5}));
}

TEST(NotificationStream, BoundsTheBytesItKeeps) {
  auto body = [](std::size_t size) {
    return DiscontiguousData{DiscontiguousData::Buffer::copying(std::string(size, 'n'))};
  };
  NotificationStream stream(100, 1000);
  stream.yield(Notification(1, body(400)));
  stream.yield(Notification(2, body(400)));
  stream.yield(Notification(3, body(400))); // 1 goes to make room
  stream.yield(Notification(4, body(1001))); // larger than all it may keep
  stream.yield(Notification(5, body(100)));
  stream.finish();
  EXPECT_EQ(stream.droppedCount(), 2u);
  std::vector<std::uint32_t> seen;
  while (auto next = blockOn(stream.next())) seen.push_back(next->type());
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{2, 3, 5}));
}

} // namespace
