/*
 * Tests the router, server and client together inside one process, over real connections. The
 * fixture registers a handler for each kind of path, then activates an anonymous server; tests
 * call it through the typed client, or through a bare session when they need to see the
 * dictionaries themselves. Promises set by handlers show that one-way messages arrived. A small
 * replier with fixed answers takes the server's place where the client's reading of replies is
 * tested. Handlers may be registered before or after activation, and the latest one for a path is
 * used.
 */
#include "TestSupport.h"

#include "Common/XPCProtocol/Install.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCServer.h"

#include "ZVFoundation/AsyncFuture.h"

#include "concurrency/BlockOn.h"
#include "concurrency/CancellationError.h"
#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace ZVXPC {
namespace {

using concurrency::Task;
using xpc::Object;

// The smallest structured message: a dictionary with one string under "text".
struct Text {
  std::string text;
  static constexpr auto codingFields() { return std::tuple{field("text", &Text::text)}; }
};

ZVXPC_CODABLE_ENUM(TestError, refused, broken)

const XPCPath<Text, Text, TestError> echoPath{"test/echo"};           // shape 1
// The parameters are message, reply and error. Nothing stands for a missing value and Never for
// the absence of a declared error, in which case failures cannot come back as a typed result.
const XPCPath<Text, Text, Never> plainEchoPath{"test/plain"};         // shape 2
const XPCPath<Text, Nothing, TestError> storePath{"test/store"};      // shape 3
// With neither a reply value nor an error to return, this kind is one-way: the sender gets no
// answer.
const XPCPath<Text, Nothing, Never> notifyPath{"test/notify"};        // shape 4
const XPCPath<Nothing, std::int64_t, TestError> countPath{"test/count"}; // shape 5
const XPCPath<Nothing, Nothing, Never> pingPath{"test/ping"};         // shape 8
// Object as a type means that the value travels as it is, without a coding step.
const XPCPath<Object, Object, Never> rawPath{"test/raw"};             // shape 9
const XPCPath<Nothing, Object, Never> rawReplyPath{"test/rawreply"};  // shape 11

class XPCRouterTest : public ::testing::Test {
protected:
  // The text of the message picks the outcome of the echo handler. "fail" throws the declared
  // error, which travels back in the reply; "throw" raises an undeclared one, which is logged and
  // leaves the request unanswered.
  void SetUp() override {
    router_ = std::make_shared<XPCMessageRouter>();
    router_->registerPath(echoPath, [](Text message) -> Task<Text> {
      if (message.text == "fail") throw TestError::refused;
      if (message.text == "throw") throw std::runtime_error("handler broke");
      co_return Text{message.text + "!"};
    });
    router_->registerPath(plainEchoPath, [](Text message) -> Task<Text> { co_return message; });
    router_->registerPath(storePath, [](Text message) -> Task<void> {
      if (message.text == "fail") throw TestError::broken;
      co_return;
    });
    // A promise takes one value, so a test may send to this path only once. The same holds for the
    // ping handler.
    router_->registerPath(notifyPath, [this](Text message) -> Task<void> {
      notified_.set_value(message.text);
      co_return;
    });
    router_->registerPath(countPath, []() -> Task<std::int64_t> { co_return 42; });
    router_->registerPath(pingPath, [this]() -> Task<void> {
      pinged_.set_value();
      co_return;
    });
    router_->registerPath(rawPath, [](Object message) -> Task<Object> { co_return message; });
    router_->registerPath(rawReplyPath, []() -> Task<Object> { co_return Object::uint64(7); });
    server_ = XPCServer::anonymous("identifier \"io.zelvoxa.variant.orvelfs.app\"", router_, environment_);
    server_->activate();
  }
  // Cancels the listener while the router and the promises used by the handlers still exist.
  void TearDown() override { server_->cancel(); }

  // Makes a new client for each call, which suits a server that serves one request per connection.
  std::unique_ptr<XPCClient> client() { return XPCClient::anonymous(server_->endpoint(), environment_); }

  // Sends a hand-made request and gives back what came back: a reply or an error object.
  Object sendRaw(const Object& request) {
    // The session is created with the none option and used without a call to activate(); one
    // created as inactive has to be activated first.
    auto session = XPCSession::endpoint(server_->endpoint(), XPCSession::none, environment_);
    return concurrency::blockOn(session->send(request));
  }

  // Lets a test leave out either part: a path given as nullopt makes the router report that no
  // path was specified.
  static Object request(std::optional<Object> path, std::optional<Object> message = std::nullopt) {
    Object request = Object::dictionary();
    request.set("path", path);
    request.set("message", message);
    return request;
  }

  // Declared first and so destroyed last: messages logged while the other members are torn down
  // are still captured.
  oslog::ScopedLogCapture log_;
  test::TemporaryDirectory directory_;
  xpc::Environment environment_ = test::environment(directory_.path());
  std::shared_ptr<XPCMessageRouter> router_;
  std::shared_ptr<XPCServer> server_;
  std::promise<std::string> notified_;
  std::promise<void> pinged_;
};

TEST_F(XPCRouterTest, ServesEveryShapeOverOneListener) {
  // The handler appends an exclamation mark, so "hi" coming back as "hi!" proves that it ran and
  // the message was not merely returned.
  auto echoed = concurrency::blockOn(client()->send(echoPath, Text{"hi"}));
  ASSERT_TRUE(echoed.isSuccess());
  EXPECT_EQ(echoed.get().text, "hi!");

  auto refused = concurrency::blockOn(client()->send(echoPath, Text{"fail"}));
  ASSERT_TRUE(refused.isFailure());
  EXPECT_EQ(refused.error(), TestError::refused);

  EXPECT_EQ(concurrency::blockOn(client()->send(plainEchoPath, Text{"same"})).get().text, "same");
  EXPECT_TRUE(concurrency::blockOn(client()->send(storePath, Text{"ok"})).isSuccess());
  auto broken = concurrency::blockOn(client()->send(storePath, Text{"fail"}));
  ASSERT_TRUE(broken.isFailure());
  EXPECT_EQ(broken.error(), TestError::broken);
  EXPECT_EQ(concurrency::blockOn(client()->send(countPath)).get(), 42);

  Object raw = Object::array();
  // Compared by content with equals(), since the array that comes back need not be the same
  // object.
  EXPECT_TRUE(concurrency::blockOn(client()->send(rawPath, raw)).get().equals(raw));
  EXPECT_EQ(concurrency::blockOn(client()->send(rawReplyPath)).get().uint64Value(), 7u);

  auto future = notified_.get_future();
  // There is no result to wait for on a one-way send, so the promise is the only sign that the
  // handler ran.
  client()->send(notifyPath, Text{"one-way"});
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), "one-way");
}

TEST_F(XPCRouterTest, ReplyDictionariesFollowTheEnvelope) {
  Object empty = sendRaw(request(Object::string("test/store"), XPCEncoder().encode(Text{"ok"})));
  ASSERT_EQ(empty.type(), xpc::Type::dictionary);
  EXPECT_EQ(empty.count(), 0u) << "success of a kind without reply value is an empty reply";

  // A failure has the single key "error", which holds the encoded case; no "message" is sent with
  // it.
  Object failed = sendRaw(request(Object::string("test/store"), XPCEncoder().encode(Text{"fail"})));
  ASSERT_EQ(failed.count(), 1u);
  EXPECT_TRUE(failed.get("error")->get("broken"));

  // A kind without a message ignores one that is sent anyway.
  Object counted = sendRaw(request(Object::string("test/count"), Object::string("ignored")));
  EXPECT_EQ(counted.get("message")->int64Value(), 42);

  // One-way kinds run their handler and answer nothing; the connection is then cancelled.
  auto pinged = pinged_.get_future();
  // sendRaw() waits for a reply that this kind never gives, so the wait ends with an error object
  // when the connection closes. The promise shows that the handler ran all the same.
  Object nothing = sendRaw(request(Object::string("test/ping")));
  EXPECT_EQ(nothing.type(), xpc::Type::error);
  EXPECT_EQ(pinged.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(XPCRouterTest, UnroutableRequestsAreLoggedAndNotAnswered) {
  struct Case {
    const char* name;
    Object request;
    std::string line; // exact, or a prefix when it ends with ": "
  };
  // The cases follow a request through the router: finding the path, decoding it, looking up the
  // handler, decoding the message and running the handler. Each one stops at a later step or for
  // another reason.
  const Case cases[] = {
      {"no path", request(std::nullopt), "No path specified in message"},
      {"path not a string", request(Object::int64(3)), "Failed to decode path: "},
      {"unknown path", request(Object::string("test/none")), "No handler registered for path: test/none"},
      {"missing message", request(Object::string("test/echo")),
       "Failed to handle message for path test/echo: XPCProtocol.Error.missingMessagePart"},
      {"undecodable message", request(Object::string("test/echo"), Object::int64(1)),
       "Failed to handle message for path test/echo: "},
      {"undeclared failure", request(Object::string("test/echo"), XPCEncoder().encode(Text{"throw"})),
       "Failed to handle message for path test/echo: handler broke"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Without this, the line logged for the previous case would be counted for this one too.
    log_.sink().clear();
    Object reply = sendRaw(test.request);
    // An unanswered request can end with either error object, so both are accepted.
    EXPECT_TRUE(reply == Object::connectionInvalid() || reply == Object::connectionInterrupted());
    std::vector<std::string> errors;
    // Other categories and levels may log as well; only errors under "xpc" count, and there has to
    // be exactly one per request.
    for (const auto& record : log_.records())
      if (record.category == "xpc" && record.level == oslog::Level::error) errors.push_back(record.message);
    ASSERT_EQ(errors.size(), 1u);
    // A trailing ": " marks lines whose end is the decoder's own wording, which is left open.
    // "handler broke" is the test's own text and is compared in full.
    if (test.line.ends_with(": ")) EXPECT_TRUE(errors[0].starts_with(test.line)) << errors[0];
    else EXPECT_EQ(errors[0], test.line);
  }

  // The typed client turns the missing answer into a thrown ConnectionError. It cannot be a failed
  // result, because no TestError was ever sent.
  const XPCPath<Text, Text, TestError> unknown{"test/none"};
  EXPECT_THROW(concurrency::blockOn(client()->send(unknown, Text{"x"})), XPCClient::ConnectionError);
}

TEST_F(XPCRouterTest, AConnectionCarriesOneRequestAndOneWayMessagesEndIt) {
  // Three requests on one connection, sent together: the first is served, the others end
  // with the connection.
  auto session = XPCSession::endpoint(server_->endpoint(), XPCSession::none, environment_);
  std::vector<std::future<Object>> replies;
  for (const char* text : {"a", "b", "c"}) {
    // blockOn() holds up its thread, so each request needs a thread of its own to be under way
    // with the others. The session is captured by value and thus stays alive until the last one
    // ends.
    replies.push_back(std::async(std::launch::async, [session, this, text] {
      return concurrency::blockOn(session->send(request(Object::string("test/echo"), XPCEncoder().encode(Text{text}))));
    }));
  }
  int answered = 0;
  // A served request yields a dictionary and counts as 1; the others yield an error object and
  // count as 0. Summing avoids any assumption about which of the three arrives first.
  for (auto& reply : replies) answered += reply.get().type() == xpc::Type::dictionary;
  EXPECT_EQ(answered, 1);

  // A message that wants no reply is served, and then the server closes the connection.
  auto closed = std::make_shared<std::promise<void>>();
  // Created inactive so that the event handler is in place before any event can arrive.
  auto oneWay = XPCSession::endpoint(server_->endpoint(), XPCSession::inactive, environment_);
  oneWay->setEventHandler([closed](const Object& event) {
    // Reacts to the final event only. Setting the promise on other events as well could set it
    // twice, which throws.
    if (event == Object::connectionInvalid()) closed->set_value();
  });
  oneWay->activate();
  oneWay->sendOneWay(request(Object::string("test/notify"), XPCEncoder().encode(Text{"one way"})));
  EXPECT_EQ(notified_.get_future().get(), "one way");
  EXPECT_EQ(closed->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(XPCRouterTest, StructuredErrorsTravelBack) {
  namespace Install = XPCProtocol::Install;
  // The server is already active here. It shares this router, so the new path can be served at
  // once.
  router_->registerPath(Install::path, [](bool force) -> Task<void> {
    // Unlike an enum case, this error carries data, and the names have to return in the same
    // order.
    if (!force) throw Install::Error{{"zvdaemon", "zvbroker"}};
    co_return;
  });
  EXPECT_TRUE(concurrency::blockOn(client()->send(Install::path, true)).isSuccess());
  auto failed = concurrency::blockOn(client()->send(Install::path, false));
  ASSERT_TRUE(failed.isFailure());
  EXPECT_EQ(failed.error().identifiers, (std::vector<std::string>{"zvdaemon", "zvbroker"}));
}

TEST_F(XPCRouterTest, LaterRegistrationReplacesTheHandler) {
  // Same path as in SetUp(), whose handler answers 42; getting 43 shows that the entry was
  // replaced.
  router_->registerPath(countPath, []() -> Task<std::int64_t> { co_return 43; });
  EXPECT_EQ(concurrency::blockOn(client()->send(countPath)).get(), 43);
}

TEST_F(XPCRouterTest, LaunchServiceInstallsVersionOverAnEarlierHandler) {
  const XPCPath<Nothing, std::int64_t, XPCProtocol::Version::Error>& version = XPCProtocol::Version::path;
  // Registered before the launch service is created, which puts its own version handler in the
  // same router. An answer of 7 would mean that this one had survived.
  router_->registerPath(version, []() -> Task<std::int64_t> { co_return 7; });
  auto server = XPCServer::launchService("io.zelvoxa.test.launch", "identifier \"io.zelvoxa.variant.orvelfs.app\"",
                                         router_, environment_);
  server->activate();
  auto machClient = [&] { return XPCClient::machService("io.zelvoxa.test.launch", environment_); };

  // This test program embeds no information list, so the built-in handler fails the lookup.
  auto answer = concurrency::blockOn(machClient()->send(version));
  ASSERT_TRUE(answer.isFailure());
  EXPECT_EQ(answer.error(), XPCProtocol::Version::Error::bundleVersionLookupFailed);
  // The client learns only the declared error; the log is where the server side notes the failed
  // lookup.
  EXPECT_TRUE(log_.contains("xpc", oslog::Level::error, "Failed to retrieve bundle version"));

  // The built-in handler has no special standing: a registration made after launchService()
  // replaces it in turn.
  router_->registerPath(version, []() -> Task<std::int64_t> { co_return 9; });
  EXPECT_EQ(concurrency::blockOn(machClient()->send(version)).get(), 9);
  server->cancel();
}

TEST_F(XPCRouterTest, UntrustedPeersAreRefusedBeforeAnyHandlerRuns) {
  // Apart from the false passed here, the set-up matches the fixture's, down to the router and the
  // requirement. An accepted client would get 42, so the exception shows that the peer was turned
  // away.
  auto untrusted = test::environment(directory_.path(), false);
  auto server = XPCServer::anonymous("identifier \"io.zelvoxa.variant.orvelfs.app\"", router_, untrusted);
  server->activate();
  auto refused = XPCClient::anonymous(server->endpoint(), untrusted);
  EXPECT_THROW(concurrency::blockOn(refused->send(countPath)), XPCClient::ConnectionError);
  server->cancel();
}

// Answers every request with a fixed reply dictionary, to check how clients read replies.
class FixedReplier {
public:
  // The listener starts inactive so that its handler is set before the first peer connects, and it
  // has no peer requirement. The reply is captured by value, because the handlers run after the
  // constructor has returned.
  explicit FixedReplier(Object reply, const xpc::Environment& environment)
      : listener_(XPCListener::anonymous(XPCListener::inactive, std::nullopt, environment)) {
    listener_->setEventHandler([reply](const Object& event) {
      auto peer = event.connectionValue();
      // Events that are not new connections, such as errors, carry no peer and are skipped.
      if (!peer) return;
      peer->setEventHandler([reply](const Object& message) {
        auto answer = Object::createReply(message);
        // A reply can be created only for a message that expects one; other events on the
        // connection end here.
        if (!answer) return;
        // The entries are copied one by one into the reply object, since only an object made from
        // the request is matched to the waiting sender. Returning true continues the iteration.
        reply.forEach([&](const std::string& key, const Object& value) {
          answer->set(key, value);
          return true;
        });
        answer->remoteConnection()->sendMessage(*answer);
      });
      // Comes after the peer's handler is set, so that its first message is not missed.
      peer->activate();
    });
    listener_->activate();
  }
  Object endpoint() const { return listener_->endpoint(); }

private:
  // Keeps the listener alive: the endpoints handed out are useful only while the replier exists.
  std::shared_ptr<XPCListener> listener_;
};

TEST_F(XPCRouterTest, ClientsReadRepliesByTheirKind) {
  // When a reply holds both keys, the error wins and the message is ignored.
  Object both = Object::dictionary();
  both.set("message", XPCEncoder().encode(Text{"m"}));
  both.set("error", XPCEncoder().encode(TestError::broken));
  FixedReplier withBoth(both, environment_);
  auto result = concurrency::blockOn(XPCClient::anonymous(withBoth.endpoint(), environment_)->send(echoPath, Text{"x"}));
  ASSERT_TRUE(result.isFailure());
  EXPECT_EQ(result.error(), TestError::broken);

  // The same empty reply is read in two ways: it means success for a path without a reply value,
  // and a missing part for one that promises a value.
  FixedReplier empty(Object::dictionary(), environment_);
  EXPECT_TRUE(concurrency::blockOn(XPCClient::anonymous(empty.endpoint(), environment_)->send(storePath, Text{"x"}))
                  .isSuccess());
  // Written as a try block because the value of the error matters, not just its type.
  try {
    concurrency::blockOn(XPCClient::anonymous(empty.endpoint(), environment_)->send(echoPath, Text{"x"}));
    FAIL() << "an empty reply passed for a reply value";
  } catch (XPCProtocol::Error error) {
    EXPECT_EQ(error, XPCProtocol::Error::missingMessagePart);
  }

  // The path declares no error type, so there is nothing to decode the "error" entry into. The
  // client throws a protocol error and leaves the content alone.
  Object onlyError = Object::dictionary();
  onlyError.set("error", Object::string("not decoded"));
  FixedReplier withError(onlyError, environment_);
  EXPECT_THROW(
      concurrency::blockOn(XPCClient::anonymous(withError.endpoint(), environment_)->send(plainEchoPath, Text{"x"})),
      XPCProtocol::Error);

  // A string stands where the dictionary of a Text is expected. The DecodingError reaches the
  // caller as an exception, apart from the errors declared by the path.
  Object badReply = Object::dictionary();
  badReply.set("message", Object::string("not a Text"));
  FixedReplier undecodable(badReply, environment_);
  EXPECT_THROW(
      concurrency::blockOn(XPCClient::anonymous(undecodable.endpoint(), environment_)->send(echoPath, Text{"x"})),
      DecodingError);
}

TEST_F(XPCRouterTest, DeadlineEndsTheWaitAndTheLateReplyDoesNoHarm) {
  // The gate keeps the handler waiting until opener.resolve(), so the reply is certain to come
  // after the deadline.
  auto [gate, opener] = ZVFoundation::AsyncFuture<void, Never>::make();
  std::promise<void> finished;
  const XPCPath<Text, Text, TestError> slowPath{"test/slow"};
  // The handler gets its own copy of the gate, while finished is a reference to the local above.
  // That works because the test waits for it before leaving.
  router_->registerPath(slowPath, [gate = gate, &finished](Text message) -> Task<Text> {
    co_await gate->value();
    finished.set_value();
    co_return message;
  });

  // Kept in a variable so that the client still exists when the late reply is sent. The name hides
  // the fixture's method, hence this->client() here and below.
  auto client = this->client();
  auto start = std::chrono::steady_clock::now();
  auto deadline = concurrency::UptimeClock::now() + std::chrono::milliseconds(100);
  EXPECT_THROW(concurrency::blockOn(client->send(slowPath, Text{"late"}, deadline)), concurrency::CancellationError);
  auto waited = std::chrono::steady_clock::now() - start;
  // The deadline is 100 ms away, but it is measured on another clock and was set slightly after
  // start. The 5 ms of slack absorbs small differences between the clocks.
  EXPECT_GE(waited, std::chrono::milliseconds(95));

  opener.resolve();
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Dropped only once the handler has passed the gate, so the client is still there when the late
  // answer is produced.
  client.reset();

  // The clock form, and the server still serves.
  auto continuous = concurrency::ContinuousClock::now() + std::chrono::seconds(20);
  // Uses the overload that takes a tolerance, left empty here, and an explicit clock. The 20
  // seconds are far more than needed, so the deadline does not come into play.
  auto counted = concurrency::blockOn(
      this->client()->send(countPath, continuous, std::optional<std::chrono::nanoseconds>(), concurrency::ContinuousClock{}));
  EXPECT_EQ(counted.get(), 42);
}

TEST_F(XPCRouterTest, PassedDeadlineStillSendsTheRequest) {
  // The handler holds its answer until the test is done, so only the deadline can end the wait.
  auto [gate, opener] = ZVFoundation::AsyncFuture<void, Never>::make();
  std::promise<void> arrived;
  const XPCPath<Nothing, Nothing, TestError> holdPath{"test/hold"};
  // Signals its arrival before waiting at the gate; the other way round, the test could not tell a
  // request held by the handler from one that was never sent.
  router_->registerPath(holdPath, [gate = gate, &arrived]() -> Task<void> {
    arrived.set_value();
    co_await gate->value();
  });
  auto client = this->client();
  auto past = concurrency::UptimeClock::now() - std::chrono::seconds(1);
  // The deadline is one second in the past, so the wait ends in cancellation. It limits only the
  // waiting: the check below shows that the request still reached the handler.
  EXPECT_THROW(concurrency::blockOn(client->send(holdPath, past)), concurrency::CancellationError);
  EXPECT_EQ(arrived.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Releases the suspended handler, which would otherwise stay waiting at the gate. It does not
  // touch the local promise after this point.
  opener.resolve();
}

} // namespace
} // namespace ZVXPC
