/*
 * Tests connections through their public calls, and in places by writing raw frames to a
 * listener's socket. An in-process `Server` or a child process running the test peer plays the far
 * side, and clients reach it by endpoint, by mach service name or by xpc service name. Results
 * come back on other threads, so handlers put them into an `Inbox` and the test waits for a count
 * before it reads any. Much of what is checked is how things end: reply handlers run once, errors
 * tell a cancel from a crash, and no descriptor is left behind. Where nothing more may come, a
 * test waits a little longer and counts again.
 */
#include "TestSupport.h"

#include "ObjectImpl.h"
#include "PacketSocket.h"
#include "WireFormat.h"

#include "xpc/Connection.h"
#include "xpc/EncodingError.h"
#include "xpc/PeerVerifier.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using xpc::Connection;
using xpc::Object;
using xpctest::Child;
using xpctest::Inbox;
using xpctest::openDescriptorCount;

namespace {

const std::string kPeer = XPC_TEST_PEER;

// Wraps the value in a dictionary because a connection refuses any other type at the top level, as
// `MessagesThatCannotTravelAreRefusedAtTheSender` shows.
Object message(const char* key, Object value) {
  Object dictionary = Object::dictionary();
  dictionary.set(key, std::move(value));
  return dictionary;
}

// An anonymous listener whose peers run `onMessage` for every message. Its handlers own
// what they record, so events that come after the test let go of it land safely. With
// `recordTypesOnly` it keeps no reference to a peer or message.
struct Server {
  // Held by shared pointer in the listener's and each peer's handler, so it lives until the last
  // of them is gone, even if that is after the `Server` itself.
  struct Record {
    Inbox<Connection> peers;
    Inbox<Object> events;
    Inbox<xpc::Type> eventTypes;
  };

  explicit Server(std::function<void(const Object&)> onMessage = {}, bool recordTypesOnly = false)
      : record(std::make_shared<Record>()), peers(record->peers), events(record->events),
        eventTypes(record->eventTypes) {
    listener.setEventHandler([record = record, onMessage, recordTypesOnly](const Object& event) {
      auto peer = event.connectionValue();
      if (!peer) return;
      // Skipped with `recordTypesOnly`, as a recorded peer or message would live on in the inbox
      // and could blur a count of open descriptors.
      if (!recordTypesOnly) record->peers.put(*peer);
      peer->setEventHandler([record, onMessage, recordTypesOnly](const Object& e) {
        if (!recordTypesOnly) record->events.put(e);
        // Recorded before `onMessage` runs, so a test can wait for a request to arrive even while
        // its handler is still blocked.
        record->eventTypes.put(e.type());
        if (onMessage && e.type() == xpc::Type::dictionary) onMessage(e);
      });
      // The peer gets its handler first and is activated after, so that no event finds it without
      // one. The listener below follows the same order.
      peer->activate();
    });
    listener.activate();
  }
  ~Server() { listener.cancel(); }

  // Must stay ahead of the three references: members are initialised in the order of declaration,
  // and the references bind to inboxes inside the record.
  std::shared_ptr<Record> record;
  Inbox<Connection>& peers;
  Inbox<Object>& events;
  Inbox<xpc::Type>& eventTypes;
  Connection listener = Connection::anonymousListener();
};

// Returns an activated client. `events` may be null, and events are then dropped; otherwise the
// inbox must outlive the last event of the connection, since the handler keeps only the pointer.
Connection clientOf(const Object& endpoint, Inbox<Object>* events = nullptr) {
  Connection client = Connection::fromEndpoint(endpoint);
  client.setEventHandler([events](const Object& event) {
    if (events) events->put(event);
  });
  client.activate();
  return client;
}

// Answers with the request's own "value". A one-way message yields no reply object and is passed
// over, so one handler can take both kinds; a request must carry "value", which is read without a
// check.
void echo(const Object& request) {
  auto reply = Object::createReply(request);
  if (!reply) return;
  reply->set("value", *request.get("value"));
  request.remoteConnection()->sendMessage(*reply);
}

// Names the current user as service owner, since the servers in these tests run as that user and a
// client refuses a server run by another.
xpc::Environment machEnvironment(const std::filesystem::path& directory) {
  xpc::Environment environment;
  environment.machServiceDirectory = directory;
  environment.machServiceOwner = ::getuid();
  return environment;
}

} // namespace

// Sends 50 pairs of a one-way message and a request, so the server records 100 events: "oneway" 0,
// "value" 0, "oneway" 1 and so on. Each kind is checked against its own counter, and the replies
// must come back as 0 to 49 in that order.
TEST(Connection, RequestsAndMessagesArriveInOrderWithTheirReplies) {
  Server server(echo);
  Object first = server.listener.endpoint();
  Object second = server.listener.endpoint();
  // `==` tells the two endpoint objects apart, while `equals` compares what they lead to.
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(first.equals(second)) << "both endpoints lead to the same listener";

  Connection client = clientOf(first);
  Inbox<std::int64_t> replies;
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    client.sendMessage(message("oneway", Object::int64(i)));
    client.sendMessageWithReply(message("value", Object::int64(i)),
                                [&](const Object& reply) { replies.put(reply.get("value")->int64Value()); });
  }
  ASSERT_TRUE(replies.waitFor(kCount));
  ASSERT_TRUE(server.events.waitFor(2 * kCount));
  std::vector<std::int64_t> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  EXPECT_EQ(replies.values(), expected);
  std::int64_t oneway = 0, requests = 0;
  for (const Object& event : server.events.values()) {
    if (auto value = event.get("oneway")) {
      EXPECT_EQ(value->int64Value(), oneway++);
      EXPECT_FALSE(Object::createReply(event)) << "one-way messages take no reply";
    } else {
      EXPECT_EQ(event.get("value")->int64Value(), requests++);
    }
  }
  // Cancelled only after the loop: the end of the connection reaches the server's events as an
  // error, which has no "value" for the loop to read.
  client.cancel();
}

TEST(Connection, AReplySentJustBeforeCancelStillArrives) {
  Server server([](const Object& request) {
    auto reply = Object::createReply(request);
    reply->set("answer", Object::string("last words"));
    // The peer cancels directly after its send, so the reply may still be queued when the cancel
    // comes. The client must get the reply first and only then see its connection end.
    Connection peer = *request.remoteConnection();
    peer.sendMessage(*reply);
    peer.cancel();
  });
  // Whether the reply or the close wins depends on timing, so one good round would say little.
  for (int round = 0; round < 20; ++round) {
    Inbox<Object> outcome, events;
    Connection client = clientOf(server.listener.endpoint(), &events);
    client.sendMessageWithReply(message("value", Object::int64(round)), [&](const Object& r) { outcome.put(r); });
    ASSERT_TRUE(outcome.waitFor(1));
    ASSERT_EQ(outcome.values()[0].type(), xpc::Type::dictionary) << "round " << round;
    EXPECT_EQ(outcome.values()[0].get("answer")->stringValue(), "last words");
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_TRUE(events.values()[0] == Object::connectionInvalid());
  }
}

TEST(Connection, CancelIsIdempotentAndEndsEachPendingReplyOnce) {
  Server server; // never answers
  Inbox<Object> outcome, events;
  Connection client = clientOf(server.listener.endpoint(), &events);
  client.sendMessageWithReply(message("value", Object::int64(1)), [&](const Object& r) { outcome.put(r); });
  // Waits until the request has reached the server, so that the reply really is pending when the
  // client cancels.
  ASSERT_TRUE(server.events.waitFor(1));
  client.cancel();
  client.cancel();
  ASSERT_TRUE(outcome.waitFor(1));
  ASSERT_TRUE(events.waitFor(1));
  // A send after the end fails its handler at once, and only it.
  client.sendMessageWithReply(message("value", Object::int64(2)), [&](const Object& r) { outcome.put(r); });
  ASSERT_TRUE(outcome.waitFor(2));
  std::this_thread::sleep_for(100ms); // nothing further may come
  // One outcome belongs to the pending request and one to the late send. The single event below
  // shows that neither the second cancel nor the late send reports the end again.
  ASSERT_EQ(outcome.values().size(), 2u);
  EXPECT_TRUE(outcome.values()[0] == Object::connectionInvalid());
  EXPECT_TRUE(outcome.values()[1] == Object::connectionInvalid());
  ASSERT_EQ(events.values().size(), 1u);
  EXPECT_TRUE(events.values()[0] == Object::connectionInvalid());
  // The server's peer learns that the client went.
  ASSERT_TRUE(server.events.waitFor(2));
  // Event 0 is the request itself, event 1 the error that ends the peer.
  EXPECT_TRUE(server.events.values()[1] == Object::connectionInvalid());
}

TEST(Connection, KillingAServerWithAReplyPendingGivesExactlyOneError) {
  xpctest::TemporaryDirectory directory;
  // The server has to be a process of its own here, because the test kills it.
  Child server({kPeer, "serve-mach", directory.path().string(), "test.server"});
  ASSERT_EQ(server.readLine(), "ready");
  Inbox<Object> outcome, events;
  Connection client = Connection::machService("test.server", machEnvironment(directory.path()));
  client.setEventHandler([&](const Object& event) { events.put(event); });
  client.activate();
  Object hang = message("op", Object::string("hang"));
  client.sendMessageWithReply(hang, [&](const Object& r) { outcome.put(r); });
  // Sent after "hang" but answered first. Its reply shows that the server is running and has left
  // the earlier request open, so exactly one reply is pending when the server is killed.
  Object pid = message("op", Object::string("pid"));
  client.sendMessageWithReply(pid, [&](const Object& r) { outcome.put(r); });
  ASSERT_TRUE(outcome.waitFor(1)) << "the server answers its second request";
  EXPECT_EQ(outcome.values()[0].get("pid")->int64Value(), server.pid());
  server.kill();
  ASSERT_TRUE(outcome.waitFor(2));
  ASSERT_TRUE(events.waitFor(1));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(outcome.values().size(), 2u);
  // A server that dies gives its pending reply `connectionInterrupted`; a client that cancels by
  // itself gets `connectionInvalid` instead.
  EXPECT_TRUE(outcome.values()[1] == Object::connectionInterrupted());
  ASSERT_EQ(events.values().size(), 1u);
  EXPECT_EQ(events.values()[0].type(), xpc::Type::error);
}

TEST(Connection, MachClientsRefuseAServerNotRunningAsTheServiceOwner) {
  xpctest::TemporaryDirectory directory;
  xpc::Environment environment = machEnvironment(directory.path());
  Connection listener = Connection::machServiceListener("test.owner", environment);
  auto served = std::make_shared<Inbox<Object>>();
  listener.setEventHandler([served](const Object& event) { served->put(event); });
  listener.activate();

  // Only the client is created with this owner; the listener was made while the environment still
  // named the real user. The server's user is therefore one off from what the client expects, and
  // the client must give up without sending.
  environment.machServiceOwner = ::getuid() + 1;
  Inbox<Object> outcome;
  Connection client = Connection::machService("test.owner", environment);
  client.setEventHandler([](const Object&) {});
  client.activate();
  client.sendMessageWithReply(message("op", Object::string("pid")), [&](const Object& r) { outcome.put(r); });
  ASSERT_TRUE(outcome.waitFor(1));
  EXPECT_TRUE(outcome.values()[0] == Object::connectionInvalid());
  listener.cancel();
  // Until the listener's final event: a peer connection may come before it, but no message.
  for (std::size_t n = 1;; ++n) {
    // Waits for one more event each round until the newest is the final error. If a peer
    // connection comes first, round 1 sees that and round 2 waits for the error; if both are
    // already there, round 1 ends the loop.
    ASSERT_TRUE(served->waitFor(n));
    if (served->values().back() == Object::connectionInvalid()) break;
  }
  for (const Object& event : served->values()) {
    EXPECT_NE(event.type(), xpc::Type::dictionary);
  }
  // Can be checked without waiting, because the listener's final event has already been seen.
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "test.owner")) << "cancel removes the socket";
}

TEST(Connection, AConnectionDroppedBeforeItRanStillAnswersItsReplyHandlers) {
  // Plain variables, read right after the block without any wait: the handler must have run by the
  // time the connection's destructor is done. The client is never activated, so its request cannot
  // have been answered by the server.
  int calls = 0;
  std::optional<Object> outcome;
  {
    Server server;
    Connection client = Connection::fromEndpoint(server.listener.endpoint());
    client.sendMessageWithReply(Object::dictionary(), [&](const Object& r) {
      ++calls;
      outcome = r;
    });
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(outcome && *outcome == Object::connectionInvalid());
}

// A service that does not exist is not reported by `machService` or `activate`; the error arrives
// through the reply handler.
TEST(Connection, MissingMachServiceIsInvalid) {
  xpctest::TemporaryDirectory directory;
  Inbox<Object> outcome;
  Connection client = Connection::machService("test.absent", machEnvironment(directory.path()));
  client.setEventHandler([](const Object&) {});
  client.activate();
  client.sendMessageWithReply(Object::dictionary(), [&](const Object& r) { outcome.put(r); });
  ASSERT_TRUE(outcome.waitFor(1));
  EXPECT_TRUE(outcome.values()[0] == Object::connectionInvalid());
}

// Three processes take part: this one owns the listener, the broker stores its endpoint, and a
// third asks the broker for the endpoint and calls the listener directly.
TEST(Connection, AnEndpointRelayedThroughAnotherProcessReachesItsListener) {
  xpctest::TemporaryDirectory directory;
  xpc::Environment environment = machEnvironment(directory.path());
  Child broker({kPeer, "broker", directory.path().string(), "test.broker"});
  ASSERT_EQ(broker.readLine(), "ready");

  Server volume([](const Object& request) {
    auto reply = Object::createReply(request);
    reply->set("answer", Object::string("hello from A"));
    request.remoteConnection()->sendMessage(*reply);
  });
  Inbox<Object> advertised;
  Connection client = Connection::machService("test.broker", environment);
  client.setEventHandler([](const Object&) {});
  client.activate();
  Object advertise = message("op", Object::string("advertise"));
  advertise.set("endpoint", volume.listener.endpoint());
  client.sendMessageWithReply(advertise, [&](const Object& r) { advertised.put(r); });
  // The broker must have answered before the next child starts, or that child could ask for an
  // endpoint not yet advertised.
  ASSERT_TRUE(advertised.waitFor(1));
  ASSERT_EQ(advertised.values()[0].type(), xpc::Type::dictionary);

  Child first({kPeer, "discover-and-call", directory.path().string(), "test.broker"});
  EXPECT_EQ(first.readLine(), "hello from A");
  EXPECT_EQ(first.wait(), 0);

  // The broker is not told of the cancel, so the second child can still be given the endpoint and
  // has to find out on connecting that nobody is behind it.
  volume.listener.cancel();
  Child second({kPeer, "discover-and-call", directory.path().string(), "test.broker"});
  EXPECT_EQ(second.wait(), 2) << "a connection through the endpoint of a cancelled listener is invalid";
}

// The number of open descriptors once it has stopped changing (connections close theirs
// on their own queues).
int settledDescriptorCount(std::optional<int> expected = std::nullopt) {
  // Settled means ten samples in a row equal to the one before, taken 10 ms apart, so about 100 ms
  // without a change. After 1000 samples, roughly ten seconds, it gives up and returns the last
  // count.
  int last = openDescriptorCount(), stable = 0;
  for (int i = 0; i < 1000 && stable < 10; ++i) {
    std::this_thread::sleep_for(10ms);
    int now = openDescriptorCount();
    stable = now == last ? stable + 1 : 0;
    last = now;
    // With `expected`, the first matching sample ends the wait. A count that settles on another
    // value is returned as well, so the caller's comparison fails and shows the number.
    if (expected && now == *expected) return now;
  }
  return last;
}

TEST(Connection, HostileFramesEndOnlyTheirConnectionAndLeakNoDescriptor) {
  Server server(echo, true);
  {
    // One full round trip before counting, so that whatever the first connection opens for good is
    // already part of the baseline.
    Connection warmup = clientOf(server.listener.endpoint());
    Inbox<Object> done;
    warmup.sendMessageWithReply(message("value", Object::int64(0)), [&](const Object& r) { done.put(r); });
    ASSERT_TRUE(done.waitFor(1));
    warmup.cancel();
  }
  // The warm-up leaves two events, its request and its end; `expectedEvents` below starts from
  // these two.
  ASSERT_TRUE(server.eventTypes.waitFor(2));
  const int before = settledDescriptorCount();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // One frame too short to be a message and one 100 bytes over the largest size a frame may have.
  std::vector<Case> cases = {
      {"garbage", {1, 2, 3}},
      {"oversized", std::vector<std::uint8_t>(xpc::detail::kMaxFrameSize + 100, 0)},
  };
  std::size_t expectedEvents = 2;
  for (auto& c : cases) {
    // Connect by hand, as a hostile client would, and send the frame with a descriptor.
    auto [ours, theirs] = xpc::detail::makePacketSocketPair();
    {
      // The block drops each handle the test has on the far end: `theirs`, the object made from it
      // and the encoded frame. Were one left open, `ours` would not see the connection close when
      // the server closes its side.
      Object endpoint = server.listener.endpoint();
      Object body = *Object::fd(theirs.get());
      theirs.reset();
      auto connect = xpc::detail::encodeFrame(xpc::detail::FrameKind::connect, 0, &body);
      ASSERT_EQ(xpc::detail::sendPacket(endpoint.impl()->fd.get(), connect), 0);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // The read end of a pipe travels with the bad frame. The receiver has to close it although it
    // rejects the frame, and the descriptor count at the end shows whether it did.
    xpc::detail::EncodedFrame hostile{c.bytes, {pipeFds[0]}};
    ASSERT_EQ(xpc::detail::sendPacket(ours.get(), hostile), 0) << c.name;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Each bad frame adds a single event, the error that ends its connection, so the count goes
    // from 2 to 3 and then to 4.
    ASSERT_TRUE(server.eventTypes.waitFor(++expectedEvents)) << c.name;
    EXPECT_EQ(server.eventTypes.values().back(), xpc::Type::error) << c.name << ": no message is delivered";
    // The hostile client sees its connection closed.
    pollfd wait{ours.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    EXPECT_EQ(xpc::detail::receivePacket(ours.get()).status, xpc::detail::IoStatus::closed) << c.name;
  }
  // The listener still serves.
  {
    Inbox<Object> outcome;
    Connection client = clientOf(server.listener.endpoint());
    client.sendMessageWithReply(message("value", Object::int64(9)), [&](const Object& r) { outcome.put(r); });
    ASSERT_TRUE(outcome.waitFor(1));
    EXPECT_EQ(outcome.values()[0].get("value")->int64Value(), 9);
    client.cancel();
  }
  // The last client adds its request and its end, 6 events in all. Only then have the connections
  // ended whose descriptors are compared with the baseline.
  ASSERT_TRUE(server.eventTypes.waitFor(expectedEvents + 2));
  EXPECT_EQ(settledDescriptorCount(before), before);
}

TEST(Connection, MessagesThatCannotTravelAreRefusedAtTheSender) {
  Server server;
  Connection client = clientOf(server.listener.endpoint());
  // A connection cannot be sent even inside a dictionary; the two sends below fail because their
  // top-level value is not a dictionary.
  EXPECT_THROW(client.sendMessage(message("connection", Object::connection(client))), xpc::EncodingError);
  EXPECT_THROW(client.sendMessage(Object::int64(1)), xpc::EncodingError);
  bool called = false;
  EXPECT_THROW(client.sendMessageWithReply(Object::string("x"), [&](const Object&) { called = true; }),
               xpc::EncodingError);
  client.cancel();
  // Looked at after the cancel, since a cancel answers the reply handlers still pending: a message
  // refused with an exception must not have left its handler among them.
  EXPECT_FALSE(called);
}

TEST(Connection, AnXpcServiceRunsPrivatelyForItsHost) {
  xpc::Environment environment;
  // The peer program doubles as the service: its directory is the service directory and its file
  // name the service name.
  environment.xpcServiceDirectory = std::filesystem::path(kPeer).parent_path();
  const std::string name = std::filesystem::path(kPeer).filename().string();
  std::vector<std::int64_t> pids;
  for (int i = 0; i < 2; ++i) {
    Inbox<Object> outcome;
    Connection service = Connection::xpcService(name, environment);
    service.setEventHandler([](const Object&) {});
    service.activate();
    service.sendMessageWithReply(message("value", Object::uint64(42 + i)), [&](const Object& r) { outcome.put(r); });
    ASSERT_TRUE(outcome.waitFor(1));
    ASSERT_EQ(outcome.values()[0].type(), xpc::Type::dictionary);
    EXPECT_EQ(outcome.values()[0].get("value")->uint64Value(), 42u + i);
    pids.push_back(outcome.values()[0].get("pid")->int64Value());
    // The first connection is cancelled before the second is created, so the equal pids below also
    // show that the instance outlasts a single connection.
    service.cancel();
  }
  EXPECT_NE(pids[0], ::getpid());
  EXPECT_EQ(pids[0], pids[1]) << "one instance serves every connection of its host";

  Inbox<Object> outcome;
  environment.xpcServiceDirectory = "/nonexistent";
  Connection missing = Connection::xpcService("xpc-test-missing-service", environment);
  missing.setEventHandler([](const Object&) {});
  missing.activate();
  missing.sendMessageWithReply(Object::dictionary(), [&](const Object& r) { outcome.put(r); });
  ASSERT_TRUE(outcome.waitFor(1));
  EXPECT_TRUE(outcome.values()[0] == Object::connectionInvalid());
}

TEST(Connection, AnXpcServiceEndsWhenItsHostGoes) {
  const auto peer = std::filesystem::path(kPeer);
  Child host({kPeer, "host", peer.parent_path().string(), peer.filename().string()});
  const pid_t service = static_cast<pid_t>(std::stol(host.readLine()));
  // The service was started by the host, not by this process, so `waitpid` cannot watch it. A
  // pidfd can: it becomes readable when the process exits, and it keeps referring to this process
  // even if the pid is reused.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, service, 0));
  ASSERT_GE(pidfd, 0);
  EXPECT_EQ(host.wait(), 0);
  pollfd exited{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&exited, 1, 10000), 1) << "the service outlives its host";
  ::close(pidfd);
}

TEST(Connection, AMachListenerAdoptsASocketHandedOverByActivation) {
  xpctest::TemporaryDirectory directory;
  // The file name has to be the service name, because the client finds the socket by looking for
  // that name in the service directory.
  const auto path = directory.path() / "test.activated";
  int listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  Child server({kPeer, "serve-mach-activated", directory.path().string(), "test.activated"}, listening);
  ::close(listening);
  ASSERT_EQ(server.readLine(), "ready");

  Inbox<Object> outcome;
  Connection client = Connection::machService("test.activated", machEnvironment(directory.path()));
  client.setEventHandler([](const Object&) {});
  client.activate();
  client.sendMessageWithReply(message("op", Object::string("pid")), [&](const Object& r) { outcome.put(r); });
  ASSERT_TRUE(outcome.waitFor(1));
  ASSERT_EQ(outcome.values()[0].type(), xpc::Type::dictionary);
  // The answer carries the child's pid, so it was the child that accepted on the socket bound
  // here.
  EXPECT_EQ(outcome.values()[0].get("pid")->int64Value(), server.pid());
  client.cancel();
}

TEST(Connection, EveryReplyHandlerRunsOnceWhenCancelRacesWithSenders) {
  Server server(echo, true);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // One counter per request, 800 in all. Vector and inbox are shared with the handlers, which run
  // on other threads and must not depend on the test's own stack.
  auto calls = std::make_shared<std::vector<std::atomic<int>>>(kThreads * kPerThread);
  auto finished = std::make_shared<Inbox<int>>();
  Connection client = clientOf(server.listener.endpoint());
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each request its own slot: thread 2, request 5 gets 2 * 200 + 5 = 405.
        int index = t * kPerThread + i;
        client.sendMessageWithReply(message("value", Object::int64(index)), [calls, finished, index](const Object&) {
          ++(*calls)[static_cast<std::size_t>(index)];
          finished->put(index);
        });
      }
    });
  }
  // A short head start, so that the cancel tends to fall among the sends. Where it falls does not
  // matter for the result: a request may be answered, cut off or sent too late, and its handler
  // still runs once.
  std::this_thread::sleep_for(2ms);
  client.cancel();
  // The threads use `client` by reference, so they must be done before it goes out of scope.
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(finished->waitFor(kThreads * kPerThread));
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    // The wait above counts calls in total, so a handler that ran twice could hide one that never
    // ran; the separate counters tell them apart.
    EXPECT_EQ((*calls)[static_cast<std::size_t>(i)].load(), 1) << "request " << i;
  }
}

TEST(Connection, AHandlerThatWaitsForAnotherConnectionDoesNotStallIt) {
  // The first server's handler blocks until the second server has been served.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  Server waiting([gate](const Object& request) {
    std::unique_lock lock(gate->mutex);
    // Bounded, so that a stalled second connection shows up as "opened" false in the reply and not
    // as a test that hangs. If the gate is already open, the wait returns at once.
    bool opened = gate->changed.wait_for(lock, 10s, [&] { return gate->open; });
    auto reply = Object::createReply(request);
    reply->set("opened", Object::boolean(opened));
    request.remoteConnection()->sendMessage(*reply);
  });
  Server opening([gate](const Object& request) {
    {
      std::lock_guard lock(gate->mutex);
      // Set under the mutex, so the waiting handler cannot miss the change between testing the
      // flag and going to sleep.
      gate->open = true;
    }
    gate->changed.notify_all();
    echo(request);
  });
  auto outcomes = std::make_shared<Inbox<Object>>();
  Connection first = clientOf(waiting.listener.endpoint());
  first.sendMessageWithReply(message("value", Object::int64(1)), [outcomes](const Object& r) { outcomes->put(r); });
  // The event type is recorded just before the handler runs, so from here on the first server's
  // handler is blocked or about to be when the second request goes out.
  ASSERT_TRUE(waiting.eventTypes.waitFor(1));
  Connection second = clientOf(opening.listener.endpoint());
  second.sendMessageWithReply(message("value", Object::int64(2)), [outcomes](const Object& r) { outcomes->put(r); });
  ASSERT_TRUE(outcomes->waitFor(2));
  for (const Object& outcome : outcomes->values()) {
    ASSERT_EQ(outcome.type(), xpc::Type::dictionary);
    // The replies may come in either order; only the one from the waiting server has "opened".
    if (auto opened = outcome.get("opened")) {
      EXPECT_TRUE(opened->boolValue()) << "the second connection was served meanwhile";
    }
  }
  first.cancel();
  second.cancel();
}

TEST(Connection, CancelEndsEvenWhenThePeerStopsReading) {
  // The server answers a request with more messages than the peer's queue holds, then
  // cancels; the peer never reads.
  Server server([](const Object& request) {
    Connection peer = *request.remoteConnection();
    // Eight messages of 100,000 characters, about 800 kB in all, none of which the other side ever
    // reads.
    for (int i = 0; i < 8; ++i) peer.sendMessage(message("flood", Object::string(std::string(100000, 'x'))));
    peer.cancel();
  }, true);
  // Capturing before the request goes out: the server may log as soon as it has it.
  oslog::ScopedLogCapture log;
  // A bare socket pair is used because a real client would read what arrives. `ours` stays open
  // and unread to the end of the test, so the peer's end cannot come from the other side closing.
  auto [ours, theirs] = xpc::detail::makePacketSocketPair();
  {
    Object endpoint = server.listener.endpoint();
    Object body = *Object::fd(theirs.get());
    theirs.reset();
    auto connect = xpc::detail::encodeFrame(xpc::detail::FrameKind::connect, 0, &body);
    ASSERT_EQ(xpc::detail::sendPacket(endpoint.impl()->fd.get(), connect), 0);
    Object request = message("value", Object::int64(1));
    ASSERT_EQ(xpc::detail::sendPacket(ours.get(), xpc::detail::encodeFrame(xpc::detail::FrameKind::message, 0, &request)), 0);
  }
  // The first event is the request, the second the error after the cancel. It must arrive although
  // messages are still stuck in the queue.
  ASSERT_TRUE(server.eventTypes.waitFor(2));
  EXPECT_EQ(server.eventTypes.values()[1], xpc::Type::error);
  bool dropped = false;
  for (const auto& line : log.messages("xpc-runtime")) {
    if (line.find("unsent message(s) of a cancelled connection") != std::string::npos) dropped = true;
  }
  // Guards the test itself: had all the messages fitted into the queue, the cancel would have had
  // nothing to give up and the test would pass without proving anything.
  EXPECT_TRUE(dropped) << "the flood did not fill the peer's queue";
}

namespace {

// Both halves must hold, the team and one of the two identifiers, so another program of the same
// team does not pass.
const char* kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"K9WQ2ZR7HD\" and (identifier \"zvinstaller\" or "
    "identifier \"io.zelvoxa.variant.orvelfs.app\")";

// Vouches for every peer as one fixed identity, counting how often it is asked.
class FixedVerifier final : public xpc::PeerVerifier {
public:
  explicit FixedVerifier(std::optional<xpc::CodeIdentity> identity) : identity_(std::move(identity)) {}
  // Without an identity the verdict carries a reason instead. The path is made from the pid and
  // names no real file.
  xpc::PeerVerdict identify(const xpc::PeerProcess& peer) const override {
    ++calls;
    xpc::PeerVerdict verdict;
    verdict.executable = "/fixed/" + std::to_string(peer.pid);
    verdict.identity = identity_;
    if (!identity_) verdict.reason = "not vouched for";
    return verdict;
  }
  // Mutable because `identify` is const, and atomic because the test reads it while the listener
  // may be calling from another thread.
  mutable std::atomic<int> calls{0};

private:
  std::optional<xpc::CodeIdentity> identity_;
};

} // namespace

TEST(Connection, AnInjectedVerifierJudgesThePeersOfAnAnonymousListenerOncePerProcess) {
  struct Case {
    const char* name;
    std::optional<xpc::CodeIdentity> identity;
    bool served;
  } cases[] = {
      {"host application", xpc::CodeIdentity{"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}, true},
      {"other program of the team", xpc::CodeIdentity{"K9WQ2ZR7HD", "zvother", true}, false},
      {"unknown process", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifier = std::make_shared<FixedVerifier>(c.identity);
    xpc::Environment environment;
    // Only the listener gets this verifier; the client below is created without the environment,
    // so each call counted is a judgement of the client by the listener.
    environment.peerVerifier = verifier;
    auto delivered = std::make_shared<std::atomic<int>>(0);
    Connection listener = Connection::anonymousListener(environment);
    listener.setPeerCodeSigningRequirement(kRequirement);
    listener.setEventHandler([delivered](const Object& event) {
      auto peer = event.connectionValue();
      if (!peer) return;
      peer->setEventHandler([delivered](const Object& message) {
        if (message.type() != xpc::Type::dictionary) return;
        // Counts only requests that got past the requirement, so it must stay at 0 for a refused
        // peer.
        ++*delivered;
        message.remoteConnection()->sendMessage(*Object::createReply(message));
      });
      peer->activate();
    });
    listener.activate();

    auto outcomes = std::make_shared<Inbox<Object>>();
    Connection client = Connection::fromEndpoint(listener.endpoint());
    client.setEventHandler([](const Object&) {});
    // Queued before activation, so all of them are in flight when the peer decides.
    constexpr int kRequests = 10;
    for (int i = 0; i < kRequests; ++i) {
      client.sendMessageWithReply(Object::dictionary(), [outcomes](const Object& reply) { outcomes->put(reply); });
    }
    client.activate();
    ASSERT_TRUE(outcomes->waitFor(kRequests));
    for (const Object& outcome : outcomes->values()) {
      if (c.served) {
        EXPECT_EQ(outcome.type(), xpc::Type::dictionary);
      } else {
        // A refused client learns why: each of its ten requests fails with the requirement error
        // and not as a plain broken connection.
        EXPECT_TRUE(outcome == Object::peerCodeSigningRequirement())
            << outcome.typeName() << " " << outcome.errorDescription();
      }
    }
    EXPECT_EQ(delivered->load(), c.served ? kRequests : 0);
    // Ten requests but one call: the verdict on the client's process is reused for the requests
    // that follow. Each case has a fresh verifier, so the count starts at 0.
    EXPECT_EQ(verifier->calls.load(), 1) << "one process is judged once";
    client.cancel();
    listener.cancel();
  }
}
