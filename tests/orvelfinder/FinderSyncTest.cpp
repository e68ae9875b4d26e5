/*
 * Drives the extension through a host object that plays Finder, with fake HTTP daemons answering
 * its requests. A test first sets the fakes' replies, then calls load(), which sets the extension
 * up and runs a first pass, and then moves the queue clock with advanceSeconds so that the
 * periodic loops run. Results are read back from the host's controller, the recorded host and log
 * lines, and the request counts of the fakes. The discovery tests cover which daemons are known
 * and which folders are watched; the badge tests cover observed entries, their states and the
 * pinnings.
 */
#include "ExtensionFixture.h"

#include <future>
#include <thread>

namespace orvelfinder::testing {
namespace {

using findersync::URL;
using nlohmann::json;

class DiscoveryTest : public ExtensionFixture {};

// No time is advanced here: finding the port, reading the status and setting the watched folder
// must all happen within load() itself.
TEST_F(DiscoveryTest, OnePassMakesTheMountPointAWatchedDirectory) {
  load();
  EXPECT_EQ(host->controller().directoryURLs(), std::set<URL>{URL::fileURLWithPath(kMountPoint)});
  EXPECT_TRUE(logged("ORVEL: Added daemon with endpoint: http://127.0.0.1:" + std::to_string(daemon.port())));
  EXPECT_TRUE(logged("ORVEL: directoryUrls changed: {(file:///Volumes/Orvel)}"));
  EXPECT_EQ(daemonObject().quarvo(), "X");
  EXPECT_EQ(daemonObject().endpoint(), "http://127.0.0.1:" + std::to_string(daemon.port()));
}

TEST_F(DiscoveryTest, SetUpWithNoDaemonListeningWatchesNothing) {
  ClosedPort closed;
  load(closed.endpoint() + "/v1");
  EXPECT_TRUE(extension().daemons().empty());
  EXPECT_TRUE(host->controller().directoryURLs().empty());
  // An empty set of folders would also be seen after a call that sets an empty set, so the absence
  // of the call is checked on its own.
  EXPECT_EQ(linesStartingWith(hostLines, "setDirectoryURLs"), 0u);
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Added daemon"), 0u);
}

TEST_F(DiscoveryTest, DaemonsComeAndGoWithTheListedPorts) {
  load();
  // Ten seconds is the discovery period, so exactly one more port listing is read.
  advanceSeconds(10);
  // The same ports again: nothing added, removed or logged.
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Added daemon"), 1u);
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Removed daemon"), 0u);

  // A reply that is not JSON counts as a listing without ports, even with status 200, so the known
  // daemon is dropped together with its watched folder.
  discovery.on("GET", "/v1", FakeDaemon::Reply{200, "not json"});
  advanceSeconds(10);
  EXPECT_TRUE(logged("ORVEL: Removed daemon with endpoint: " + daemon.endpoint()));
  EXPECT_TRUE(extension().daemons().empty());
  EXPECT_TRUE(host->controller().directoryURLs().empty());

  discovery.listPorts({daemon.port()});
  advanceSeconds(10);
  // The log is cumulative: one line from load() and one from the daemon's return make 2.
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Added daemon"), 2u);
  EXPECT_EQ(host->controller().directoryURLs().size(), 1u);
}

TEST_F(DiscoveryTest, PortsThatAreNoPortsAreIgnored) {
  // Only the first element can name a port: "7000/x" is a string, -1 and 70000 lie outside 0 to
  // 65535, and 1.5 is not an integer. The bad elements are skipped one by one and do not spoil the
  // whole list.
  discovery.on("GET", "/v1", FakeDaemon::Reply{200, json{{"ports", {daemon.port(), "7000/x", -1, 70000, 1.5}}}.dump()});
  load();
  ASSERT_EQ(extension().daemons().size(), 1u);
  EXPECT_EQ(extension().daemons().begin()->first, daemon.endpoint());
}

TEST_F(DiscoveryTest, UnlinkingForgetsObservedEntriesAndTheWatchedDirectory) {
  load();
  host->requestBadgeIdentifier(url("docs/a.txt"));
  advanceSeconds(10);  // same mount point: entries stay
  EXPECT_TRUE(daemonObject().index().contains("docs/a.txt"));

  // Only the status reply changes. The port is still listed, so the daemon stays in the table and
  // begin() below is valid, while its root, identifier and entries are cleared.
  daemon.unlinked();
  advanceSeconds(10);
  const auto& daemonAfter = *extension().daemons().begin()->second;
  EXPECT_FALSE(daemonAfter.root());
  EXPECT_FALSE(daemonAfter.quarvo());
  EXPECT_TRUE(daemonAfter.index().empty());
  EXPECT_TRUE(host->controller().directoryURLs().empty());
}

TEST_F(DiscoveryTest, ANewMountPointForgetsObservedEntries) {
  load();
  host->requestBadgeIdentifier(url("docs/a.txt"));
  // Index keys are relative to the mount point, so "docs/a.txt" would mean a different file under
  // the new one. The status pass therefore has to empty the index when the root changes.
  daemon.linked("/Volumes/Other", "X");
  advanceSeconds(10);
  EXPECT_EQ(extension().daemons().begin()->second->index().size(), 0u);
  EXPECT_EQ(host->controller().directoryURLs(), std::set<URL>{URL::fileURLWithPath("/Volumes/Other")});
}

TEST_F(DiscoveryTest, LoopsRunAtTheirPeriodsOnTheQueueClock) {
  load();
  // The entry is observed after the first pass, so that pass had no states to ask for. This is why
  // the state count below is one lower than the pin count.
  host->requestBadgeIdentifier(url("docs/a.txt"));
  EXPECT_EQ(discovery.count("GET", "/v1"), 1u);
  EXPECT_EQ(daemon.count("GET", "/pin"), 1u);

  advanceSeconds(10);
  EXPECT_EQ(discovery.count("GET", "/v1"), 2u);
  EXPECT_EQ(daemon.count("GET", "/app/status"), 2u);
  // One request during load() plus one for each of ten seconds gives 11 for the pins; the states
  // start a second later and reach 10.
  EXPECT_EQ(daemon.count("GET", "/pin"), 11u);
  EXPECT_EQ(daemon.count("POST", "/fsEntry/state"), 10u);
  EXPECT_EQ(daemon.count("GET", "/files/docs?types=link"), 0u);

  // 10 + 290 = 300 seconds, the first time folders are checked. Discovery has then run 1 + 300 /
  // 10 = 31 times.
  advanceSeconds(290);
  EXPECT_EQ(daemon.count("GET", "/files/docs?types=link"), 1u);
  EXPECT_EQ(discovery.count("GET", "/v1"), 31u);
}

TEST_F(DiscoveryTest, PathsBelongToTheDaemonWhoseMountPointHoldsThemAtASeparator) {
  FakeDaemon nested;
  nested.linked("/Volumes/Orvel/Inner", "Y");
  nested.pins(json::array());
  // Both ports are listed before load() so that the first pass finds both daemons.
  discovery.listPorts({daemon.port(), nested.port()});
  load();
  auto* outer = extension().daemonForPath(kMountPoint);
  auto* inner = extension().daemonForPath("/Volumes/Orvel/Inner");
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(outer, inner);
  EXPECT_EQ(extension().daemonForPath("/Volumes/Orvel/a.txt"), outer);
  // This path lies under both mount points, and the deeper one wins. "Innerx" goes to the outer
  // daemon because a match must end at a separator, and "Orvel2" matches neither for the same
  // reason.
  EXPECT_EQ(extension().daemonForPath("/Volumes/Orvel/Inner/a.txt"), inner);
  EXPECT_EQ(extension().daemonForPath("/Volumes/Orvel/Innerx"), outer);
  EXPECT_EQ(extension().daemonForPath("/Volumes/Orvel2/a.txt"), nullptr);
  EXPECT_EQ(extension().daemonForPath("/Volumes"), nullptr);

  host->requestBadgeIdentifier(URL::fileURLWithPath("/Volumes/Orvel2/a.txt"));
  EXPECT_TRUE(outer->index().empty());
}

TEST_F(DiscoveryTest, CallsFromAnotherThreadRunOnTheMainQueue) {
  load();
  std::promise<void> returned;
  std::thread finder([&] {
    extension().requestBadgeIdentifierForURL(url("docs/a.txt"));
    returned.set_value();
  });
  // The call waits for the main queue instead of touching the tables itself.
  ASSERT_TRUE(host->mainQueue().waitForDueWork(std::chrono::seconds(10)));
  // Draining has to come before the wait and the join: the other thread's call returns only after
  // the main queue has run its work, so the opposite order would block forever.
  host->mainQueue().drain();
  returned.get_future().wait();
  finder.join();
  EXPECT_TRUE(daemonObject().index().contains("docs/a.txt"));
}

class BadgeTest : public ExtensionFixture {
protected:
  std::vector<std::string> badgeLines() const {
    std::vector<std::string> lines;
    // Host lines also record other calls, such as setDirectoryURLs, so they are filtered by prefix
    // and kept in order.
    for (const auto& line : hostLines) {
      if (line.starts_with("setBadgeIdentifier")) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(BadgeTest, SetUpRegistersTheSevenBadges) {
  load();
  const auto badges = host->controller().badgeRegistrations();
  ASSERT_EQ(badges.size(), 7u);
  // "0" is the identifier for no badge, so no image is registered under it.
  EXPECT_FALSE(badges.contains("0"));
  EXPECT_EQ(badges.at("1").label, "Uploading");
  EXPECT_EQ(badges.at("6").label, "Another user\u2019s file upload is stuck or too slow.");
  for (const auto& [identifier, badge] : badges) EXPECT_TRUE(badge.image) << identifier;
  EXPECT_TRUE(badges.at("7").image->path().ends_with("/virtualfolder.icns"));
}

TEST_F(BadgeTest, AStateChangeIsHandedToFinderOnce) {
  load();
  host->requestBadgeIdentifier(url("docs/a.txt"));
  // A newly observed entry starts with an empty object as its state, which maps to badge "0".
  // Finder is told nothing until a pass brings a different badge.
  EXPECT_EQ(daemonObject().index().at("docs/a.txt"), json::object());
  EXPECT_TRUE(badgeLines().empty());

  daemon.states({{"docs/a.txt", {{"IsDirty", "yes"}}}});
  // Two passes bring the same state, but only the first changes the badge, so a single host line
  // is expected.
  advanceSeconds(1);
  advanceSeconds(1);
  EXPECT_EQ(badgeLines(), std::vector<std::string>{"setBadgeIdentifier 1 file:///Volumes/Orvel/docs/a.txt"});
  EXPECT_EQ(host->controller().badgeIdentifierForURL(url("docs/a.txt")), "1");

  // Going back to clean is a change too: "0" is sent to take the old badge away, which makes the
  // second line.
  daemon.states({{"docs/a.txt", json::object()}});
  advanceSeconds(1);
  EXPECT_EQ(host->controller().badgeIdentifierForURL(url("docs/a.txt")), "0");
  EXPECT_EQ(badgeLines().size(), 2u);
}

TEST_F(BadgeTest, AFreshEntryWhoseStateIsCleanGetsNoCall) {
  load();
  // "Unknown" maps to the same badge as the empty starting state, so none of the three passes has
  // a change to report.
  daemon.states({{"a.txt", {{"PinState", "Unknown"}}}});
  host->requestBadgeIdentifier(url("a.txt"));
  advanceSeconds(3);
  EXPECT_TRUE(badgeLines().empty());
}

TEST_F(BadgeTest, StatesOfTheMountPointItselfUseItsPath) {
  load();
  // The mount point has the empty string as its relative path, and its URL must come out without a
  // trailing slash.
  daemon.states({{"", {{"PinState", "Pinned"}}}});
  host->requestBadgeIdentifier(url(""));
  EXPECT_TRUE(daemonObject().index().contains(""));
  advanceSeconds(1);
  EXPECT_EQ(badgeLines(), std::vector<std::string>{"setBadgeIdentifier 2 file:///Volumes/Orvel"});
}

TEST_F(BadgeTest, UnusableStateRepliesChangeNothing) {
  load();
  host->requestBadgeIdentifier(url("a.txt"));
  host->requestBadgeIdentifier(url("b.txt"));

  daemon.on("POST", "/fsEntry/state", FakeDaemon::Reply{200, R"({"result":[]})"});
  advanceSeconds(1);
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Empty result array returned"), 1u);

  // An error status with an unreadable body is handled like an empty result, so the cumulative
  // count goes from 1 to 2.
  daemon.on("POST", "/fsEntry/state", FakeDaemon::Reply{500, "<html>"});
  advanceSeconds(1);
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Empty result array returned"), 2u);

  // One state for two entries: ignored without a word.
  daemon.on("POST", "/fsEntry/state", FakeDaemon::Reply{200, R"({"result":[{"IsDirty":"yes"}]})"});
  advanceSeconds(1);
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Empty result array returned"), 2u);
  EXPECT_TRUE(badgeLines().empty());
  // States are matched to entries by position, so a reply of the wrong length must leave every
  // stored state as it was.
  EXPECT_EQ(daemonObject().index().at("a.txt"), json::object());
}

TEST_F(BadgeTest, ANameThatIsNotUTF8DoesNotStopThePasses) {
  load();
  daemon.states({{"good.txt", {{"IsDirty", "yes"}}}});
  // The byte 0xFF never occurs in UTF-8, and nlohmann::json by default throws when it serializes
  // such a string. Without special handling this one name would abort each state request and
  // good.txt would never get its badge.
  host->requestBadgeIdentifier(url("bad\xff.txt"));
  host->requestBadgeIdentifier(url("good.txt"));
  advanceSeconds(1);
  EXPECT_EQ(badgeLines(), std::vector<std::string>{"setBadgeIdentifier 1 file:///Volumes/Orvel/good.txt"});
  const auto before = daemon.count("POST", "/fsEntry/state");
  advanceSeconds(1);
  EXPECT_EQ(daemon.count("POST", "/fsEntry/state"), before + 1);
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Unexpected exception"), 0u);
}

TEST_F(BadgeTest, EndOfObservationDropsOnlyTheFolderContents) {
  load();
  for (const char* entry : {"docs", "docs/a.txt", "docs/sub/b.txt", ""}) host->requestBadgeIdentifier(url(entry));
  // Only entries whose direct parent is "docs" go. "docs" itself has the parent "", and
  // "docs/sub/b.txt" has the parent "docs/sub", so both stay.
  host->endObservingDirectory(url("docs"));
  const auto& index = daemonObject().index();
  EXPECT_FALSE(index.contains("docs/a.txt"));
  EXPECT_TRUE(index.contains("docs"));
  EXPECT_TRUE(index.contains("docs/sub/b.txt"));
  EXPECT_TRUE(index.contains(""));

  // Top-level entries have the parent "", so "docs" goes now. The mount point's own key is also ""
  // and must not be taken for one of its contents.
  host->endObservingDirectory(url(""));
  EXPECT_FALSE(daemonObject().index().contains("docs"));
  EXPECT_TRUE(daemonObject().index().contains(""));
}

TEST_F(BadgeTest, AFolderTheDaemonDeniesLosesItsEntries) {
  load();
  for (const char* entry : {"docs/a.txt", "docs/b.txt", "top.txt", "docs/sub/c.txt"}) {
    host->requestBadgeIdentifier(url(entry));
  }
  // Each observed folder is asked about separately: the 404 for "docs" costs docs/a.txt and
  // docs/b.txt their place, while docs/sub/c.txt depends only on the answer for "docs/sub".
  daemon.on("GET", "/files/docs?types=link", FakeDaemon::Reply{404, ""});
  daemon.on("GET", "/files/?types=link", FakeDaemon::Reply{200, ""});
  daemon.on("GET", "/files/docs/sub?types=link", FakeDaemon::Reply{200, ""});
  advanceSeconds(300);
  const auto& index = daemonObject().index();
  EXPECT_FALSE(index.contains("docs/a.txt"));
  EXPECT_FALSE(index.contains("docs/b.txt"));
  EXPECT_TRUE(index.contains("top.txt"));
  EXPECT_TRUE(index.contains("docs/sub/c.txt"));
}

TEST_F(BadgeTest, PinningsFollowTheLastUsableReply) {
  load();
  // A missing "artificial" reads as false, and an element without a path is skipped, so three
  // elements give two pinnings.
  daemon.pins(json::array({{{"path", "a"}, {"artificial", true}}, {{"path", "b"}}, {{"artificial", 1}}}));
  advanceSeconds(1);
  EXPECT_EQ(daemonObject().pinnings(), (std::map<std::string, bool>{{"a", true}, {"b", false}}));

  // The body is well formed, but status 503 makes the reply unusable, so the two earlier pinnings
  // stay.
  daemon.on("GET", "/pin", FakeDaemon::Reply{503, R"({"pinnedEntries":[]})"});
  advanceSeconds(1);
  EXPECT_EQ(daemonObject().pinnings().size(), 2u);

  // Status 200 without a "pinnedEntries" list is usable and means that nothing is pinned, so the
  // table is emptied.
  daemon.on("GET", "/pin", FakeDaemon::Reply{200, "{}"});
  advanceSeconds(1);
  EXPECT_TRUE(daemonObject().pinnings().empty());
}

} // namespace
} // namespace orvelfinder::testing
