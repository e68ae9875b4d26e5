/*
 * Tests the daemon class and its HTTP client directly, without the extension or a clock. The first
 * tests feed plain functions with tables of input: path encoding, the choice of a badge, path
 * relations and the pinning reply. The later ones talk to a fake daemon or a closed port over real
 * HTTP, to tell an answer with an error status from no answer at all, and to check limits on
 * nesting and body size. DaemonCallTest links its daemon first, because paths are resolved against
 * the mount point.
 */
#include "FakeDaemon.h"

#include "orvelfinder/HttpClient.h"
#include "orvelfinder/OrvelDaemon.h"
#include "orvelfinder/OrvelDaemonError.h"
#include "orvelfinder/PathEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace orvelfinder::testing {
namespace {

using nlohmann::json;

TEST(PathEncodingTest, KeepsLettersMarksAndNumbersOfEveryScript) {
  // Letters, marks and numbers of any script stay; every other byte becomes a percent escape,
  // including "-", "_", "." and "~", which URLs would allow raw. The emoji is four bytes and gives
  // four escapes. The literal before "b" is split because "\xFFb" would be read as one longer hex
  // escape.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"docs/a b.txt", "docs%2Fa%20b%2Etxt"},
      {"-_~", "%2D%5F%7E"},
      {"?#%&=+", "%3F%23%25%26%3D%2B"},
      {"..", "%2E%2E"},
      {"Ünïcode日本語١٢٣", "Ünïcode日本語١٢٣"},
      {"e\u0301", "e\u0301"},                 // a combining mark stays
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},   // a symbol is encoded byte by byte
      {"a\xFF" "b", "a%FFb"},                 // not UTF-8
      {"", ""},
  };
  for (const auto& [path, encoded] : cases) EXPECT_EQ(encodePath(path), encoded) << path;
}

TEST(BadgeRuleTest, TheFirstMatchingLineDecides) {
  // Several rows match more than one rule and so fix the order: unsent local changes beat a remote
  // upload, which beats a virtual entry, which beats the pin state. Values are compared exactly,
  // so "pinned" in lower case and a boolean true match nothing and give "0", as does a state that
  // is not an object.
  const std::vector<std::pair<json, std::string>> cases{
      {json::object(), "0"},
      {json(nullptr), "0"},
      {json::array({1}), "0"},
      {{{"IsDirty", "yes"}, {"PinState", "Pinned"}}, "1"},
      {{{"IsDirty", "no"}, {"RemoteUpload", "yes"}}, "5"},
      {{{"RemoteUpload", "stuck"}, {"IsVirtual", "yes"}}, "6"},
      {{{"IsVirtual", "yes"}, {"PinState", "Pinned"}}, "7"},
      {{{"PinState", "Pinned"}}, "2"},
      {{{"PinState", "Pinning"}}, "3"},
      {{{"PinState", "Failed"}}, "4"},
      {{{"PinState", "pinned"}}, "0"},
      {{{"IsDirty", true}}, "0"},
  };
  for (const auto& [state, badge] : cases) EXPECT_EQ(OrvelDaemon::fsEntryStatusToBadge(state), badge) << state;
}

TEST(PathRelationTest, ParentsAndFolders) {
  // A common prefix is not enough: "ab" starts with "a", but no separator follows. The empty path
  // is the mount point and so a parent of what lies below it, while no path is its own parent.
  EXPECT_FALSE(OrvelDaemon::isPathParentOf("a", "ab"));
  EXPECT_TRUE(OrvelDaemon::isPathParentOf("a", "a/b"));
  EXPECT_TRUE(OrvelDaemon::isPathParentOf("a/", "a/b"));
  EXPECT_TRUE(OrvelDaemon::isPathParentOf("", "anything"));
  EXPECT_FALSE(OrvelDaemon::isPathParentOf("a", "a"));
  EXPECT_EQ(OrvelDaemon::parentOf("docs/sub/b.txt"), "docs/sub");
  EXPECT_EQ(OrvelDaemon::parentOf("top.txt"), "");
}

TEST(PinningReplyTest, EntriesWithAPathAndTheirArtificialFlag) {
  // Numbers count as flags, with 0 false and 2 true, and a missing flag is false. Elements without
  // a path, or with one that is not a string, are skipped.
  const auto table = OrvelDaemon::parsePinningPathsFromJson(R"({"pinnedEntries":[
      {"path":"a","artificial":true}, {"path":"b","artificial":0}, {"path":"c","artificial":2},
      {"path":"d"}, {"artificial":true}, {"path":7}]})");
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", true}, {"d", false}}));
  // An empty table and no table are different results: JSON without the list means nothing is
  // pinned, while unreadable text gives no value, so a caller can keep what it had.
  EXPECT_EQ(OrvelDaemon::parsePinningPathsFromJson(R"({"other":1})"), (std::map<std::string, bool>{}));
  EXPECT_FALSE(OrvelDaemon::parsePinningPathsFromJson("<html>"));
}

class DaemonCallTest : public ::testing::Test {
protected:
  void SetUp() override {
    fake.linked("/Volumes/Orvel", "X");
    daemon.updateStatus();
    // A failed assertion in SetUp skips the test body, so no test runs with a daemon that has no
    // root.
    ASSERT_TRUE(daemon.root());
  }
  // Members are built in the order of declaration, and the daemon's initializer reads the fake's
  // endpoint, so the fake must stay first.
  FakeDaemon fake;
  OrvelDaemon daemon{fake.endpoint()};
};

TEST_F(DaemonCallTest, TheMountPointItselfInAnyCaseIsTheEmptyPath) {
  EXPECT_EQ(daemon.pathFromOrvelRoot("/Volumes/Orvel"), "");
  // The mount point is compared without regard to case, and the result is still the empty path.
  EXPECT_EQ(daemon.pathFromOrvelRoot("/VOLUMES/orvel"), "");
  EXPECT_EQ(daemon.pathFromOrvelRoot("/Volumes/Orvel/docs/a.txt"), "docs/a.txt");
}

TEST_F(DaemonCallTest, FolderCheckSendsTheFolderAsItStandsAndTrustsOnlyAnAnswer) {
  // Only bytes a request line cannot carry are escaped on the wire; a line break in a
  // name stays inside the target.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"docs/my-folder_1.d", "/files/docs/my-folder_1.d?types=link"},
      {"a b/日", "/files/a%20b/%E6%97%A5?types=link"},
      {"x\r\nHost: y", "/files/x%0D%0AHost:%20y?types=link"},
  };
  for (const auto& [folder, target] : cases) {
    fake.on("GET", target, FakeDaemon::Reply{404, ""});
    EXPECT_FALSE(daemon.awaitGetFolderExists(folder)) << folder;
    EXPECT_EQ(fake.requests().back().target, target);
  }
  fake.on("GET", "/files/docs?types=link", FakeDaemon::Reply{200, "[]"});
  EXPECT_TRUE(daemon.awaitGetFolderExists("docs"));

  ClosedPort closed;
  OrvelDaemon unreachable(closed.endpoint());
  // No answer is taken as "still there": if it were read as a missing folder, a daemon that is
  // briefly unreachable would cost every folder its observed entries.
  EXPECT_TRUE(unreachable.awaitGetFolderExists("docs"));
}

TEST_F(DaemonCallTest, AStatusThatIsNotLinkedOrNotAnAbsolutePathUnlinks) {
  const std::vector<std::string> replies{
      R"({"clientState":{"state":"Linking"},"mountPoint":"/Volumes/Orvel"})",
      R"({"clientState":{"state":"Linked"},"mountPoint":""})",
      R"({"clientState":{"state":"Linked"},"mountPoint":"relative"})",
      R"({"clientState":"Linked","mountPoint":"/Volumes/Orvel"})",
      "not json",
  };
  for (const auto& reply : replies) {
    // Linking again before each reply makes sure that the root was set, so its loss can only come
    // from the reply under test.
    fake.linked("/Volumes/Orvel", "X");
    daemon.updateStatus();
    ASSERT_TRUE(daemon.root());
    fake.on("GET", "/app/status", FakeDaemon::Reply{200, reply});
    daemon.updateStatus();
    EXPECT_FALSE(daemon.root()) << reply;
    EXPECT_FALSE(daemon.quarvo()) << reply;
  }
}

TEST_F(DaemonCallTest, ALookupNeedsStatus200) {
  fake.on("GET", "/fsEntry?path=a%2Etxt", FakeDaemon::Reply{200, R"({"id":3})"});
  EXPECT_EQ(daemon.orvelPathToId("a.txt"), json({{"id", 3}}));
  // The same body as before, now with status 201, so only the status can explain the different
  // result.
  fake.on("GET", "/fsEntry?path=a%2Etxt", FakeDaemon::Reply{201, R"({"id":3})"});
  EXPECT_FALSE(daemon.orvelPathToId("a.txt"));

  const auto response = daemon.HttpRequest("GET", fake.endpoint() + "/nothing");
  EXPECT_EQ(response.code, 404);
  EXPECT_FALSE(response.body);
}

TEST(HttpClientTest, AClosedPortIsAFailedTransferAndAStatusIsNot) {
  ClosedPort closed;
  EXPECT_TRUE(HttpClient::send("GET", closed.endpoint() + "/v1").failed);
  // Status code 0 stands for a request that got no response, which no real HTTP status can be
  // confused with.
  EXPECT_EQ(OrvelDaemon(closed.endpoint()).HttpRequest("GET", closed.endpoint() + "/x").code, 0);

  FakeDaemon fake;
  // The handler answers with 500 and the request's own body, which shows in one call that the body
  // was sent and that an error status is no failed transfer.
  fake.on("POST", "/echo", [](const FakeDaemon::Request& request) { return FakeDaemon::Reply{500, request.body}; });
  const auto transfer = HttpClient::send("POST", fake.endpoint() + "/echo", std::string(R"({"entries":[]})"));
  EXPECT_FALSE(transfer.failed);
  EXPECT_EQ(transfer.status, 500);
  EXPECT_EQ(transfer.body, R"({"entries":[]})");

  // Bytes a URL cannot carry raw are escaped; encoded text is sent as it is.
  HttpClient::send("GET", fake.endpoint() + "/files/日 x%2F?types=link");
  // "%2F" keeps its form and does not become "%252F", so a path already run through encodePath is
  // not escaped twice.
  EXPECT_EQ(fake.requests().back().target, "/files/%E6%97%A5%20x%2F?types=link");
}

TEST_F(DaemonCallTest, RepliesNestedTooDeeplyAreAbsent) {
  // nested(3) gives "[[[]]]": valid JSON whose only difficulty is its depth.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep = nested(100000);
  fake.on("POST", "/fsEntry/state", FakeDaemon::Reply{200, R"({"result":[)" + deep + "]}"});
  EXPECT_FALSE(daemon.awaitGetStateForEntries({"a.txt"}));
  fake.on("GET", "/fsEntry?path=a%2Etxt", FakeDaemon::Reply{200, R"({"id":)" + deep + "}"});
  EXPECT_FALSE(daemon.orvelPathToId("a.txt"));
  // The lookup yields nothing, and without an id no link can be built, so the call throws.
  EXPECT_THROW(daemon.getOrvelnetForPath("/Volumes/Orvel/a.txt"), OrvelDaemonError);

  // The same shapes within the limit are read as before.
  fake.on("POST", "/fsEntry/state", FakeDaemon::Reply{200, R"({"result":[)" + nested(10) + "]}"});
  const auto states = daemon.awaitGetStateForEntries({"a.txt"});
  ASSERT_TRUE(states);
  EXPECT_EQ(states->size(), 1u);
  fake.on("GET", "/fsEntry?path=a%2Etxt", FakeDaemon::Reply{200, R"({"id":)" + nested(10) + "}"});
  // Searching backwards from position 0 can only match at the start, so this is a prefix check. An
  // id that is not a string goes into the link as its JSON text, here the brackets.
  EXPECT_EQ(daemon.getOrvelnetForPath("/Volumes/Orvel/a.txt").rfind("orvel://X/file/[[[", 0), 0u);
}

TEST(HttpClientTest, ABodyOverTheCapIsAFailedTransfer) {
  constexpr std::size_t cap = HttpClient::kMaximumBodySize;
  // 256 shifted left by 20 is 268435456 bytes, the amount the fake would stream if nobody stopped
  // it.
  constexpr std::size_t endless = std::size_t{256} << 20;
  struct Case {
    const char* what;
    FakeDaemon::Reply reply;
    bool failed;
  };
  // The cap is inclusive, and going over it fails the transfer whatever the status. The last case
  // announces no length, so the client has to count the bytes as they arrive.
  const Case cases[] = {
      {"the cap itself, with its length", {200, std::string(cap, ' '), 0}, false},
      {"one byte over, with its length", {200, std::string(cap + 1, ' '), 0}, true},
      {"one byte over, with an error status", {500, std::string(cap + 1, ' '), 0}, true},
      {"streamed without a length", {200, "", endless}, true},
  };
  FakeDaemon fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.on("GET", "/big", c.reply);
    const auto transfer = HttpClient::send("GET", fake.endpoint() + "/big");
    EXPECT_EQ(transfer.failed, c.failed);
    if (!c.failed) {
      EXPECT_EQ(transfer.status, c.reply.status);
      EXPECT_EQ(transfer.body.size(), c.reply.body.size());
    }
  }
  // The stream was cut off near the cap, not read to its end.
  EXPECT_LT(fake.bytesStreamed(), 4 * cap);

  // A daemon's synchronous call sees no response at all.
  fake.on("GET", "/fsEntry?path=a%2Etxt", FakeDaemon::Reply{200, "", endless});
  EXPECT_EQ(OrvelDaemon(fake.endpoint()).HttpRequest("GET", fake.endpoint() + "/fsEntry?path=a%2Etxt").code, 0);
}

TEST(HttpClientTest, SendsNoHeaderItCanLeaveOut) {
  FakeDaemon fake;
  fake.on("POST", "/fsEntry/state", FakeDaemon::Reply{200, R"({"result":[]})"});
  fake.on("DELETE", "/pin?path=a", FakeDaemon::Reply{200, ""});
  fake.on("GET", "/pin", FakeDaemon::Reply{200, "{}"});
  ASSERT_FALSE(HttpClient::send("POST", fake.endpoint() + "/fsEntry/state", std::string(R"({"entries":["a"]})")).failed);
  ASSERT_FALSE(HttpClient::send("DELETE", fake.endpoint() + "/pin?path=a").failed);
  ASSERT_FALSE(HttpClient::send("GET", fake.endpoint() + "/pin").failed);

  // Host and the body's length are the protocol's; the library always adds
  // Accept and User-Agent. Nothing else: no content type, no connection header.
  const std::set<std::string> allowed{"host", "accept", "user-agent", "content-length"};
  // Requests are kept in the order sent, so the first one is the POST whose body is checked at the
  // end.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    for (std::string name : request.headerNames) {
      // Header names are case-insensitive, so each copy is put in lower case before the lookup.
      // Taking unsigned char matters because tolower is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_TRUE(allowed.count(name)) << request.method << " sent " << name;
    }
  }
  EXPECT_EQ(requests[0].body, R"({"entries":["a"]})");
}

} // namespace
} // namespace orvelfinder::testing
