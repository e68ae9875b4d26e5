#include "ZVChannel/Request.h"
#include "ZVChannel/SocketTransportMedium.h"

#include "ChannelTestSupport/ScriptedPeer.h"

#include "concurrency/BlockOn.h"
#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>

namespace {

using namespace ZVChannel;
using ZVChannel::testing::ScriptedPeer;
using namespace std::chrono_literals;

// Collects what the read handler delivers, for the test thread to wait on.
struct Inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<TransportMedium::ReadResult> results;

  TransportMedium::ReadHandler handler() {
    return [this](TransportMedium::ReadResult result) {
      std::lock_guard guard(lock);
      results.push_back(std::move(result));
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return results.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard guard(lock);
    return results.size();
  }
};

int errorCode(const TransportMedium::ReadResult& result) {
  try {
    std::rethrow_exception(result.error());
  } catch (const std::system_error& error) {
    return error.code().value();
  }
}

std::vector<std::size_t> regionSizes(const DiscontiguousData& data) {
  std::vector<std::size_t> sizes;
  for (const auto& region : data.regions()) sizes.push_back(region->bytes().size());
  return sizes;
}

// The descriptor may come in blocking or non-blocking mode; both must frame.
class SocketTransportMediumModes : public ::testing::TestWithParam<bool> {};

TEST_P(SocketTransportMediumModes, FramesRepliesFromPieces) {
  ScriptedPeer peer;
  support::UniqueFd fd = peer.takeModuleSocket();
  if (GetParam()) {
    ASSERT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK), 0);
  }
  SocketTransportMedium transport(std::move(fd));
  Inbox inbox;
  transport.activate(inbox.handler());

  peer.reply(1, 0); // len 16
  std::vector<std::byte> eight(8, std::byte{7});
  peer.reply(2, 0, eight); // len 24
  // A header that arrives as 10 bytes and then 6, and a body in two pieces.
  auto split = ScriptedPeer::frame(24, -2, 3, eight);
  peer.writeRaw(std::span(split).first(10));
  peer.writeRaw(std::span(split).subspan(10, 6));
  peer.writeRaw(std::span(split).subspan(16, 3));
  peer.writeRaw(std::span(split).subspan(19));

  ASSERT_TRUE(inbox.waitFor(3));
  std::lock_guard guard(inbox.lock);
  ASSERT_TRUE(inbox.results[0].isSuccess());
  EXPECT_EQ(regionSizes(inbox.results[0].get()), std::vector<std::size_t>{16});
  EXPECT_EQ(regionSizes(inbox.results[1].get()), (std::vector<std::size_t>{16, 8}));
  EXPECT_EQ(inbox.results[2].get().bytes(), split);
  concurrency::blockOn(transport.deactivate());
}

INSTANTIATE_TEST_SUITE_P(Descriptor, SocketTransportMediumModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

// Replies that arrive together are read ahead and framed one by one; a header
// may straddle what one read brought, and a large body follows read-ahead
// bytes. However the stream is cut into writes, every reply comes out whole.
TEST(SocketTransportMedium, FramesARunOfRepliesHoweverTheStreamIsCut) {
  std::vector<std::vector<std::byte>> frames;
  std::uint64_t unique = 1;
  for (int i = 0; i < 400; ++i) {
    frames.push_back(ScriptedPeer::frame(24, 0, unique++, std::vector<std::byte>(8, std::byte(i))));
  }
  std::vector<std::byte> large(100 * 1024);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = std::byte(i * 7);
  frames.push_back(ScriptedPeer::frame(static_cast<std::uint32_t>(16 + large.size()), 0, unique++, large));
  for (int i = 0; i < 3; ++i) frames.push_back(ScriptedPeer::frame(16, 0, unique++));
  std::vector<std::byte> stream;
  for (const auto& frame : frames) stream.insert(stream.end(), frame.begin(), frame.end());

  for (std::size_t chunk : {stream.size(), std::size_t{8191}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    ScriptedPeer peer;
    SocketTransportMedium transport(peer.takeModuleSocket());
    Inbox inbox;
    transport.activate(inbox.handler());
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      peer.writeRaw(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));

    ASSERT_TRUE(inbox.waitFor(frames.size()));
    {
      std::lock_guard guard(inbox.lock);
      ASSERT_EQ(inbox.results.size(), frames.size());
      for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(inbox.results[i].isSuccess()) << i;
        EXPECT_EQ(inbox.results[i].get().bytes(), frames[i]) << i;
      }
    }
    concurrency::blockOn(transport.deactivate());
  }
}

// Large bodies reuse storage that earlier replies gave back. Replies still
// held must keep their bytes however the others come and go, on other threads.
TEST(SocketTransportMedium, LargeBodiesKeepTheirBytesWhileStorageIsReused) {
  const std::vector<std::size_t> sizes = {1u << 20, 700 * 1024, 200 * 1024, 5u << 20, 64 * 1024, (1u << 20) - 1};
  std::vector<std::vector<std::byte>> frames;
  for (int round = 0; round < 4; ++round)
    for (std::size_t size : sizes) {
      const auto unique = static_cast<std::uint64_t>(frames.size() + 1);
      frames.push_back(ScriptedPeer::frame(static_cast<std::uint32_t>(16 + size), 0, unique,
                                           std::vector<std::byte>(size, std::byte(unique))));
    }

  ScriptedPeer peer;
  SocketTransportMedium transport(peer.takeModuleSocket());
  std::mutex lock;
  std::condition_variable changed;
  std::vector<DiscontiguousData> kept; // every other reply stays alive
  std::size_t seen = 0;
  std::vector<std::thread> droppers;
  transport.activate([&](TransportMedium::ReadResult result) {
    std::lock_guard guard(lock);
    ASSERT_TRUE(result.isSuccess());
    if (seen++ % 2 == 0) {
      kept.push_back(result.get());
    } else {
      // Let go of it on another thread, as a resumed caller would.
      droppers.emplace_back([message = result.get()] { EXPECT_GT(message.count(), 0); });
    }
    changed.notify_all();
  });
  std::thread writer([&] {
    for (const auto& frame : frames) peer.writeRaw(frame);
  });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return seen == frames.size(); }));
  }
  writer.join();
  for (std::thread& dropper : droppers) dropper.join();
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].bytes(), frames[2 * i]) << 2 * i;
  concurrency::blockOn(transport.deactivate());
}

TEST(SocketTransportMedium, BrokenFramesEndTheConnectionOnce) {
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    bool closePeer;
  };
  const std::vector<Case> cases = {
      {"end of stream before a header", {}, true},
      {"end of stream inside a header", std::vector<std::byte>(5), true},
      {"end of stream inside a body", ScriptedPeer::frame(24, 0, 1, std::vector<std::byte>(3)), true},
      {"length below the header", ScriptedPeer::frame(15, 0, 1), false},
      {"length of zero", ScriptedPeer::frame(0, 0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    SocketTransportMedium transport(peer.takeModuleSocket());
    Inbox inbox;
    transport.activate(inbox.handler());
    if (!c.bytes.empty()) peer.writeRaw(c.bytes);
    if (c.closePeer) peer.close();

    ASSERT_TRUE(inbox.waitFor(1));
    {
      std::lock_guard guard(inbox.lock);
      ASSERT_TRUE(inbox.results[0].isFailure());
      EXPECT_EQ(errorCode(inbox.results[0]), EBADMSG);
    }
    // The transport has let go of the stream: the peer sees its end, and a
    // message sent after it is not read as a new frame.
    if (!c.closePeer) {
      EXPECT_TRUE(peer.waitForEndOfStream());
    }
    DiscontiguousData late{DiscontiguousData::Buffer::copying("x")};
    EXPECT_THROW(concurrency::blockOn(transport.write(late)), std::system_error);
    concurrency::blockOn(transport.deactivate());
    EXPECT_EQ(inbox.size(), 1u);
  }
}

// Longer than the cap: the body is read past without being kept, the header
// alone is delivered, and the next message is framed as usual.
TEST(SocketTransportMedium, AMessageAboveTheCapArrivesAsItsHeaderAlone) {
  ScriptedPeer peer;
  SocketTransportMedium transport(peer.takeModuleSocket(), 64);
  Inbox inbox;
  transport.activate(inbox.handler());
  std::vector<std::byte> big(10000, std::byte{'x'}), small(48, std::byte{'y'});
  auto first = ScriptedPeer::frame(16 + 10000, 0, 1, big);
  auto second = ScriptedPeer::frame(16 + 48, 0, 2, small);
  peer.writeRaw(first);
  peer.writeRaw(second);
  ASSERT_TRUE(inbox.waitFor(2));
  std::lock_guard guard(inbox.lock);
  ASSERT_TRUE(inbox.results[0].isSuccess());
  ASSERT_TRUE(inbox.results[1].isSuccess());
  EXPECT_EQ(inbox.results[0].get().count(), 16);
  EXPECT_EQ(inbox.results[0].get().read<fuse_out_header>(0).len, 16u + 10000u);
  EXPECT_EQ(inbox.results[1].get().bytes(), second);
}

TEST(SocketTransportMedium, WritesRegionsInOrderAndFailsWithoutSignalWhenThePeerIsGone) {
  ScriptedPeer peer;
  SocketTransportMedium transport(peer.takeModuleSocket());
  Request request(FUSE_WRITE, 4, 0, 0, 0,
                  Request::Part::managed<fuse_write_in>([](fuse_write_in& in) { in.size = 5; }),
                  Request::Part::unmanaged(DiscontiguousData::Buffer::copying("hello")));
  concurrency::blockOn(transport.write(request.data()));
  auto received = peer.readRequest();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->header.unique, request.unique());
  EXPECT_EQ(received->record<fuse_write_in>().size, 5u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(received->body.data()) + 40, 5), "hello");

  peer.close();
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  try {
    concurrency::blockOn(transport.write(request.data()));
    concurrency::blockOn(transport.write(request.data()));
    ADD_FAILURE() << "write to a closed peer succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EPIPE);
  }
}

TEST(SocketTransportMedium, DeactivateStopsAReaderInsideAHalfMessageAndClosesTheSocket) {
  oslog::ScopedLogCapture capture;
  ScriptedPeer peer;
  SocketTransportMedium transport(peer.takeModuleSocket());
  Inbox inbox;
  transport.activate(inbox.handler());
  auto header = ScriptedPeer::frame(100, 0, 1);
  peer.writeRaw(std::span(header).first(10)); // and nothing more

  concurrency::blockOn(transport.deactivate());
  EXPECT_EQ(capture.messages("channel"), std::vector<std::string>{"socket closed"});
  EXPECT_TRUE(peer.waitForEndOfStream());
  EXPECT_EQ(inbox.size(), 0u);
  // A second deactivation finds the socket closed.
  EXPECT_THROW(concurrency::blockOn(transport.deactivate()), std::system_error);
}

// The medium is the socket's one owner: whichever of deactivate() and
// destruction comes first closes it, and nothing closes it twice.
TEST(SocketTransportMedium, ClosesTheSocketExactlyOnce) {
  struct Case {
    const char* what;
    bool activate;
    bool deactivate;
  };
  for (Case c : {Case{"released unused", false, false}, Case{"released while reading", true, false},
                 Case{"deactivated, then released", true, true}}) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    support::UniqueFd socket = peer.takeModuleSocket();
    const int number = socket.get();
    support::UniqueFd reused;
    {
      SocketTransportMedium transport(std::move(socket));
      Inbox inbox;
      if (c.activate) transport.activate(inbox.handler());
      if (c.deactivate) {
        concurrency::blockOn(transport.deactivate());
        EXPECT_TRUE(peer.waitForEndOfStream());
        // The number is free again; whoever takes it next must keep it.
        support::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        reused = null.get() == number ? std::move(null) : support::UniqueFd(::dup3(null.get(), number, O_CLOEXEC));
        ASSERT_EQ(reused.get(), number);
      }
    }
    if (c.deactivate) {
      EXPECT_EQ(::fcntl(reused.get(), F_GETFD), FD_CLOEXEC) << "closed a descriptor it no longer owned";
    } else {
      EXPECT_TRUE(peer.waitForEndOfStream());
      EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "the socket outlived its medium";
    }
  }
}

} // namespace

namespace {

// Bodies placed into their own destinations while others queue behind them: each lands whole
// where it was placed, whatever path it took off the socket (straight, or through a pipe that
// a pool thread empties, also one that fills up with more pieces than it has room for).
TEST(SocketTransportMedium, QueuedBodiesLandWholeInTheirDestinations) {
  struct Case {
    const char* name;
    int frames;
    std::size_t body;
    std::size_t piece; // written in pieces of this size, all before reading starts; 0: whole, while reading
  };
  const Case cases[] = {
      {"whole frames, more than the pipes at once", 12, 1u << 20, 0},
      {"many small pieces", 2, 300 * 1024, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    // Room on the writing side for everything written before the reader starts.
    int room = 4 << 20;
    ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    std::vector<std::vector<std::byte>> frames;
    std::vector<std::vector<std::byte>> destinations;
    for (int i = 0; i < c.frames; ++i) {
      std::vector<std::byte> body(c.body);
      for (std::size_t at = 0; at < body.size(); ++at) body[at] = std::byte((at * 7 + static_cast<std::size_t>(i)) % 253);
      frames.push_back(ScriptedPeer::frame(static_cast<std::uint32_t>(16 + c.body), 0, static_cast<std::uint64_t>(i + 1), body));
      destinations.emplace_back(c.body, std::byte{0xEE});
    }
    if (c.piece != 0) {
      for (const auto& frame : frames)
        for (std::size_t at = 0; at < frame.size(); at += c.piece)
          peer.writeRaw(std::span(frame).subspan(at, std::min(c.piece, frame.size() - at)));
    }
    SocketTransportMedium transport(peer.takeModuleSocket());
    auto released = std::make_shared<std::atomic<int>>(0);
    Inbox inbox;
    transport.activate(inbox.handler(), [&](const fuse_out_header& header) -> std::optional<BodyDestination> {
      auto& bytes = destinations.at(static_cast<std::size_t>(header.unique - 1));
      std::shared_ptr<const void> owner(new int(0), [released](const int* p) {
        delete p;
        ++*released;
      });
      return BodyDestination{std::span(bytes), std::move(owner)};
    });
    std::thread writer;
    if (c.piece == 0) {
      writer = std::thread([&] {
        for (const auto& frame : frames) peer.writeRaw(frame);
      });
    }
    ASSERT_TRUE(inbox.waitFor(static_cast<std::size_t>(c.frames)));
    if (writer.joinable()) writer.join();
    {
      std::lock_guard guard(inbox.lock);
      for (auto& result : inbox.results) {
        ASSERT_TRUE(result.isSuccess());
        const DiscontiguousData& message = result.get();
        auto header = message.read<fuse_out_header>(0);
        const auto index = static_cast<std::size_t>(header.unique - 1);
        const auto& frame = frames.at(index);
        EXPECT_EQ(message.bytes(), frame) << "frame " << index;
        EXPECT_TRUE(std::equal(frame.begin() + 16, frame.end(), destinations[index].begin())) << "frame " << index;
        ASSERT_EQ(message.regions().size(), 2u);
        EXPECT_EQ(message.regions()[1]->bytes().data(), destinations[index].data()) << "frame " << index;
      }
      inbox.results.clear();
    }
    // Delivered messages were the last to hold their destinations.
    EXPECT_EQ(released->load(), c.frames);
    concurrency::blockOn(transport.deactivate());
  }
}

} // namespace
