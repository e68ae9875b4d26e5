/*
 * Encodes object trees into frames, carries them with their descriptors over a local packet socket
 * pair, and decodes them at the far end. Valid trees go through roundTrip and the real encoder,
 * while RawFrame assembles bytes by hand so that malformed input reaches decodeFrame without the
 * encoder's checks. Received descriptors are moved into decodeFrame, which has to dispose of them
 * even when it throws. The last two tests exercise the socket layer alone.
 */
#include "TestSupport.h"

#include "ObjectImpl.h"
#include "PacketSocket.h"
#include "WireFormat.h"
#include "WireFormatError.h"

#include "xpc/EncodingError.h"
#include "xpc/Object.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace xpc;
using namespace xpc::detail;
using xpctest::openDescriptorCount;

namespace {

// Sends `body` through one end of a packet socket pair and decodes it at the other.
Object roundTrip(const Object& body) {
  auto [a, b] = makePacketSocketPair();
  // The id is nonzero so that the check below can tell a transmitted id from a default of zero.
  EncodedFrame frame = encodeFrame(FrameKind::message, 7, &body);
  EXPECT_EQ(sendPacket(a.get(), frame), 0);
  ReceiveResult result = receivePacket(b.get());
  EXPECT_EQ(result.status, IoStatus::done);
  EXPECT_FALSE(result.packet.truncated);
  Frame decoded = decodeFrame(result.packet.bytes, std::move(result.packet.fds));
  EXPECT_EQ(decoded.kind, FrameKind::message);
  EXPECT_EQ(decoded.id, 7u);
  return *decoded.body;
}

// Frames written by hand, as a hostile peer would.
struct RawFrame {
  std::vector<std::uint8_t> bytes;
  // Writes 16 header bytes (4, then four single bytes, then 8), so each case starts at the root
  // value. Keep this in step with the real header: if the decoder rejected it, the malformed cases
  // could still throw and pass without their bodies being looked at.
  RawFrame() {
    u32(0x4F58504C);
    u8(1);
    u8(1); // message
    u8(0);
    u8(0);
    u64(0);
  }
  RawFrame& u8(std::uint8_t v) { bytes.push_back(v); return *this; }
  // Integers are copied in the byte order of the machine, and each writer except append returns
  // the frame so that calls chain.
  RawFrame& u32(std::uint32_t v) { append(&v, 4); return *this; }
  RawFrame& u64(std::uint64_t v) { append(&v, 8); return *this; }
  // A length prefix and then the bytes, with no terminator: "key" takes 4 + 3 = 7 bytes.
  RawFrame& text(std::string_view s) { u32(static_cast<std::uint32_t>(s.size())); append(s.data(), s.size()); return *this; }
  void append(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
};

} // namespace

TEST(WireFormat, EveryObjectTypeSurvivesASocketPair) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  auto [endpointA, endpointB] = makePacketSocketPair();
  // The exponent bits are all ones and the top fraction bit is clear, which makes this NaN a
  // signalling one. It is built with memcpy because a numeric conversion could change its bits.
  std::uint64_t signallingNaNBits = 0x7FF4000000000000ULL;
  double signallingNaN;
  std::memcpy(&signallingNaN, &signallingNaNBits, sizeof signallingNaN);

  Object nested = Object::dictionary();
  Object inner = Object::array();
  inner.append(Object::int64(1));
  inner.append(Object::dictionary());
  inner.append(Object::array());
  nested.set("inner", inner);

  auto endpointImpl = std::make_shared<ObjectImpl>(Type::endpoint);
  // The object gets a duplicate to own, so endpointA can close its own descriptor independently.
  endpointImpl->fd.reset(::dup(endpointA.get()));
  Object endpoint(endpointImpl);

  struct Case {
    const char* key;
    Object value;
  } cases[] = {
      {"null", Object::null()},
      {"true", Object::boolean(true)},
      {"false", Object::boolean(false)},
      {"int64 -1", Object::int64(-1)},
      {"int64 min", Object::int64(std::numeric_limits<std::int64_t>::min())},
      {"uint64 max", Object::uint64(std::numeric_limits<std::uint64_t>::max())},
      {"double -0", Object::real(-0.0)},
      {"signalling NaN", Object::real(signallingNaN)},
      {"empty string", Object::string("")},
      {"utf8 string", Object::string("Zelvoxa \xC3\xA9\xE2\x82\xAC")},
      {"nested", nested},
      {"fd", *Object::fd(pipeFds[1])},
      {"endpoint", endpoint},
  };
  Object message = Object::dictionary();
  for (const auto& c : cases) message.set(c.key, c.value);
  ::close(pipeFds[1]);

  // The test has already closed its own write end, so the message depends on the duplicate held by
  // the fd object.
  Object received = roundTrip(message);
  ASSERT_EQ(received.count(), std::size(cases));
  for (const auto& c : cases) {
    auto value = received.get(c.key);
    ASSERT_TRUE(value) << c.key;
    EXPECT_EQ(value->type(), c.value.type()) << c.key;
    EXPECT_TRUE(value->equals(c.value)) << c.key;
  }
  // int64 and uint64 stay distinct, doubles keep their bits.
  EXPECT_EQ(received.get("int64 -1")->uint64Value(), 0u);
  // Asking for the other integer type gives 0, not a reinterpreted value; a plain cast would give
  // -1 here.
  EXPECT_EQ(received.get("uint64 max")->int64Value(), 0);
  double nan = received.get("signalling NaN")->doubleValue();
  std::uint64_t bits;
  // Bits are compared because a NaN is unequal even to itself; likewise -0.0 equals 0.0, so the
  // sign is tested separately.
  std::memcpy(&bits, &nan, sizeof bits);
  EXPECT_EQ(bits, signallingNaNBits);
  EXPECT_TRUE(std::signbit(received.get("double -0")->doubleValue()));

  // The descriptor still works after crossing: write through the received copy.
  int writer = received.get("fd")->dupFd();
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  char byte = 0;
  EXPECT_EQ(::read(pipeFds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(pipeFds[0]);
  // The endpoint refers to the very socket that was sent.
  EXPECT_TRUE(received.get("endpoint")->equals(endpoint));
}

TEST(WireFormat, RefusesObjectsThatCannotTravel) {
  Object message = Object::dictionary();
  message.set("error", Object::connectionInvalid());
  EXPECT_THROW(encodeFrame(FrameKind::message, 1, &message), EncodingError);

  Object deep = Object::dictionary();
  Object cursor = deep;
  // Copies of an Object share one dictionary, so cursor can step down to each child after it is
  // stored and keep extending the same tree. With the root, 100 rounds give 101 nested
  // dictionaries.
  for (int i = 0; i < 100; ++i) {
    Object next = Object::dictionary();
    cursor.set("d", next);
    cursor = next;
  }
  EXPECT_THROW(encodeFrame(FrameKind::message, 1, &deep), EncodingError);

  Object large = Object::dictionary();
  // The string alone fills the maximum frame size, so the header, key and length push the frame
  // over it.
  large.set("blob", Object::string(std::string(kMaxFrameSize, 'a')));
  EXPECT_THROW(encodeFrame(FrameKind::message, 1, &large), EncodingError);

  // Strings stop at an embedded NUL, as C strings do.
  EXPECT_EQ(Object::string(std::string_view("ab\0cd", 5)).stringValue(), "ab");
}

TEST(WireFormat, HostileFramesAreRefusedWithoutLeakingDescriptors) {
  auto deep = [] {
    RawFrame f;
    for (int i = 0; i < 1000; ++i) f.u8(7).u32(1); // arrays of one element
    f.u8(0);
    return f;
  };
  struct Case {
    const char* name;
    RawFrame frame;
    // How many pipe read ends travel with the frame; the body refers to them by index from 0.
    int descriptors;
  };
  std::vector<Case> cases;
  // Tag 3 needs an eight-byte value, as in the root case further down, but only four bytes follow.
  cases.push_back({"truncated", RawFrame().u8(8).u32(1).text("key").u8(3).u32(1), 0});
  cases.push_back({"unknown tag", RawFrame().u8(8).u32(1).text("key").u8(99), 0});
  cases.push_back({"duplicate key", RawFrame().u8(8).u32(2).text("k").u8(0).text("k").u8(0), 0});
  // Two descriptors are attached, so only indexes 0 and 1 exist.
  cases.push_back({"descriptor index missing", RawFrame().u8(8).u32(1).text("fd").u8(9).u32(3), 2});
  // Both keys name index 0; accepting that would give one descriptor two owners.
  cases.push_back({"descriptor reused", RawFrame().u8(8).u32(2).text("a").u8(9).u32(0).text("b").u8(9).u32(0), 1});
  cases.push_back({"descriptor unreferenced", RawFrame().u8(8).u32(0), 2});
  cases.push_back({"depth 1000", deep(), 0});
  // The count claims over four billion elements while no bytes remain.
  cases.push_back({"array count beyond payload", RawFrame().u8(8).u32(1).text("a").u8(7).u32(0xFFFFFFFF), 1});
  cases.push_back({"dictionary count beyond payload", RawFrame().u8(8).u32(100000), 0});
  cases.push_back({"string length beyond payload", RawFrame().u8(8).u32(1).text("a").u8(6).u32(1000), 0});
  cases.push_back({"embedded NUL in string", RawFrame().u8(8).u32(1).text("a").u8(6).text(std::string_view("x\0y", 3)), 0});
  cases.push_back({"root not a dictionary", RawFrame().u8(3).u64(5), 0});
  cases.push_back({"trailing bytes", RawFrame().u8(8).u32(0).u8(0), 0});
  // The index is valid here; the refusal has to come from looking at the descriptor itself, which
  // is not a socket.
  cases.push_back({"endpoint that is a pipe", RawFrame().u8(8).u32(1).text("e").u8(10).u32(0), 1});

  // Taken before the first pair is made. Each case's sockets close at the end of its round, so a
  // lasting difference comes from descriptors that were received and not closed.
  const int before = openDescriptorCount();
  for (auto& c : cases) {
    auto [a, b] = makePacketSocketPair();
    EncodedFrame raw{c.frame.bytes, {}};
    std::vector<int> pipes;
    for (int i = 0; i < c.descriptors; ++i) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      pipes.push_back(p[0]);
      pipes.push_back(p[1]);
      raw.fds.push_back(p[0]);
    }
    ASSERT_EQ(sendPacket(a.get(), raw), 0) << c.name;
    // Descriptors in flight keep their own references to the pipes, so the local copies can go
    // once the packet is sent.
    for (int fd : pipes) ::close(fd);
    ReceiveResult result = receivePacket(b.get());
    ASSERT_EQ(result.status, IoStatus::done) << c.name;
    EXPECT_THROW(decodeFrame(result.packet.bytes, std::move(result.packet.fds)), WireFormatError) << c.name;
  }
  // Refused descriptors are closed off the reading thread.
  for (int i = 0; i < 1000 && openDescriptorCount() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after about 10 seconds (1000 rounds of 10 ms), so a leak fails here
  // instead of hanging the test.
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(PacketSocket, AnEmptyDatagramIsNoHangUp) {
  auto [a, b] = makePacketSocketPair();
  // A zero-length packet makes recv return 0, just as a hang-up does, so receivePacket needs
  // another way to tell them apart.
  ASSERT_EQ(sendPacket(a.get(), EncodedFrame{}), 0);
  ReceiveResult empty = receivePacket(b.get());
  EXPECT_EQ(empty.status, IoStatus::done) << "anyone may send an empty datagram";
  EXPECT_TRUE(empty.packet.bytes.empty());
  // The queue is now empty but the other end is still open, which must read as wouldBlock and not
  // as closed.
  EXPECT_EQ(receivePacket(b.get()).status, IoStatus::wouldBlock);
  a.reset();
  EXPECT_EQ(receivePacket(b.get()).status, IoStatus::closed);
}

TEST(PacketSocket, PeerCredentialsAreTheConnectingProcess) {
  auto [a, b] = makePacketSocketPair();
  // This process created both ends of the pair, so it is its own peer.
  PeerCredentials peer = peerCredentials(b.get());
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.gid, ::getegid());
  ASSERT_TRUE(peer.pidfd) << "SO_PEERPIDFD needs Linux 6.5";
  // A pidfd becomes readable when its process ends, so a poll that returns 0 at once means the
  // process is still running.
  pollfd alive{peer.pidfd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&alive, 1, 0), 0) << "the pidfd pins this live process";
}
