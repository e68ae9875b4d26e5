/*
 * Checks the context menu for a selection and what its items do when chosen. MenuTest gives the
 * fake daemon a fixed set of pinnings and virtual entries, loads the extension and lets one pass
 * run, so that pinnings and states are known before a menu is built. ActionTest adds an opener
 * script that records its arguments, then chooses items and looks at the recorded URLs, the
 * requests sent to the daemons, the local pinnings and the pasteboard.
 */
#include "ExtensionFixture.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace orvelfinder::testing {
namespace {

using findersync::MenuKind;
using findersync::URL;
using nlohmann::json;

// "Pin", "Unpin" or "Unpin (disabled)", then "Copy link" where offered.
std::vector<std::string> describe(const findersync::Menu& menu) {
  std::vector<std::string> items;
  for (const auto& item : menu.items()) items.push_back(item.title() + (item.isEnabled() ? "" : " (disabled)"));
  return items;
}

class MenuTest : public ExtensionFixture {
protected:
  void SetUp() override {
    ExtensionFixture::SetUp();
    // Pinnings are set before load() so that its first pass already reads them. They cover a
    // pinned folder, a pinning by the user, an artificial one, and pinned children of an ordinary
    // and of a virtual parent.
    daemon.pins(json::array({
        {{"path", "pinnedDir"}},
        {{"path", "user.txt"}, {"artificial", false}},
        {{"path", "auto.txt"}, {"artificial", true}},
        {{"path", "parent/pinnedChild"}},
        {{"path", "vparent/pinnedChild"}},
    }));
    // Setting these replies is not enough by itself: states are requested only for entries that
    // Finder has observed, hence the two badge requests below.
    daemon.states({{"vparent", {{"IsVirtual", "yes"}}}, {"vfile.txt", {{"IsVirtual", "yes"}}}});
    load();
    // Finder observes the two virtual entries; the next pass stores their states.
    host->requestBadgeIdentifier(url("vparent"));
    host->requestBadgeIdentifier(url("vfile.txt"));
    advanceSeconds(1);
  }

  // Selects the paths first, because the menu is built from the host's current selection. The
  // result is null where the extension offers no menu.
  std::unique_ptr<findersync::Menu> menuFor(const std::vector<std::string>& relativePaths,
                                            MenuKind kind = MenuKind::contextualMenuForItems) {
    std::vector<URL> urls;
    for (const auto& path : relativePaths) urls.push_back(url(path));
    host->select(urls);
    return host->menu(kind);
  }

  // The reference points into the menu, so the menu must outlive it. A missing title throws, which
  // gtest reports as a failure of the test.
  const findersync::MenuItem& item(const findersync::Menu& menu, const std::string& title) {
    for (const auto& candidate : menu.items()) {
      if (candidate.title() == title) return candidate;
    }
    throw std::runtime_error("no menu item " + title);
  }
};

TEST_F(MenuTest, ItemsFollowThePinningOfTheSelection) {
  struct Case {
    std::vector<std::string> selection;
    std::vector<std::string> items;
  };
  // An entry below a pinned folder or pinned artificially cannot be unpinned by itself, so Unpin
  // is disabled. A folder that holds pinned entries, like "parent", offers both actions; "vparent"
  // is virtual and loses Pin. For several entries the enabled actions are combined, and the
  // disabled Unpin appears only if nothing else is left: free.txt with pinnedDir/a.txt gives just
  // Pin. Copy link needs a single entry.
  const std::vector<Case> cases{
      {{""}, {"Pin", "Unpin", "Copy link"}},
      {{"pinnedDir/a.txt"}, {"Unpin (disabled)", "Copy link"}},
      {{"parent"}, {"Pin", "Unpin", "Copy link"}},
      {{"vparent"}, {"Unpin", "Copy link"}},
      {{"user.txt"}, {"Unpin", "Copy link"}},
      {{"auto.txt"}, {"Unpin (disabled)", "Copy link"}},
      {{"free.txt"}, {"Pin", "Copy link"}},
      {{"vfile.txt"}, {"Unpin (disabled)", "Copy link"}},
      {{"free.txt", "pinnedDir/a.txt"}, {"Pin"}},
      {{"user.txt", "pinnedDir/a.txt"}, {"Unpin"}},
      {{"free.txt", "user.txt"}, {"Pin", "Unpin"}},
      {{"auto.txt", "pinnedDir/a.txt"}, {"Unpin (disabled)"}},
  };
  for (const auto& c : cases) {
    const auto menu = menuFor(c.selection);
    ASSERT_NE(menu, nullptr) << ::testing::PrintToString(c.selection);
    EXPECT_EQ(describe(*menu), c.items) << ::testing::PrintToString(c.selection);
    EXPECT_EQ(menu->title(), "");
  }
}

TEST_F(MenuTest, ItemsCarryTheLogoAndTheirActions) {
  const auto menu = menuFor({"user.txt"});
  ASSERT_EQ(menu->items().size(), 2u);
  // Choosing an item works through the selector, not the title, so the title "Unpin" must carry
  // stopPinningAction.
  EXPECT_EQ(menu->items()[0].selector(), "stopPinningAction:");
  EXPECT_EQ(menu->items()[1].selector(), "getOrvelnetAction:");
  for (const auto& entry : menu->items()) {
    EXPECT_EQ(entry.keyEquivalent(), "");
    ASSERT_TRUE(entry.image());
    EXPECT_TRUE(entry.image()->path().ends_with("/logo.icns"));
  }
}

TEST_F(MenuTest, OnlyItemsInsideALinkedDaemonGetAMenu) {
  EXPECT_EQ(menuFor({"free.txt"}, MenuKind::contextualMenuForContainer), nullptr);
  EXPECT_EQ(menuFor({"free.txt"}, MenuKind::toolbarItemMenu), nullptr);

  // The path outside comes first here, and there is no menu even though free.txt belongs to a
  // daemon. In PinAcrossDaemonsOpensOneURLPerDaemon such a path comes last, and the menu is still
  // built.
  host->select({URL::fileURLWithPath("/Volumes/Orvel2/a.txt"), url("free.txt")});
  EXPECT_EQ(host->menu(MenuKind::contextualMenuForItems), nullptr);

  // An empty selection differs from a foreign one: it gives a menu without items, not null.
  host->select({});
  const auto empty = host->menu(MenuKind::contextualMenuForItems);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->items().empty());
}

class ActionTest : public MenuTest {
protected:
  void SetUp() override {
    // The opener writes its argument count and arguments, one a line.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orvelfinder-opener-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    openedFile = dir / "opened";
    openerPath = (dir / "opener").string();
    // Appending collects several launches in one file. The count line in front of each launch
    // shows whether a URL arrived as one argument or was split.
    std::ofstream(openerPath) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >> '"
                              << openedFile.string() << "'\n";
    ::chmod(openerPath.c_str(), 0755);
    // The base SetUp calls load(), so the opener's path has to be set and the script has to exist
    // before this.
    MenuTest::SetUp();
  }
  void TearDown() override { std::filesystem::remove_all(openedFile.parent_path()); }

  // If the opener was never started there is no file, and the result is empty.
  std::vector<std::string> openedLines() const {
    std::ifstream file(openedFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path openedFile;
};

TEST_F(ActionTest, PinOpensOneURLWithEveryEncodedPath) {
  const auto menu = menuFor({"docs/a b.txt", "img.png"});
  host->choose(item(*menu, "Pin"));
  // The slash before each path and the colon between paths stay raw as separators. The same
  // characters inside a path are encoded, as in docs%2Fa, so the two cannot be confused.
  EXPECT_EQ(openedLines(), (std::vector<std::string>{"1", "orvel://X/fs/pin?paths=/docs%2Fa%20b%2Etxt:/img%2Epng"}));
  EXPECT_EQ(daemonObject().pinnings().size(), 5u);  // the next pinning pass brings the change
}

TEST_F(ActionTest, PinAcrossDaemonsOpensOneURLPerDaemon) {
  FakeDaemon other;
  other.linked("/Volumes/Second", "Y");
  other.pins(json::array());
  discovery.listPorts({daemon.port(), other.port()});
  // Ten seconds bring the next discovery pass, which finds the second daemon.
  advanceSeconds(10);

  host->select({url("a.txt"), URL::fileURLWithPath("/Volumes/Second/b.txt"), url("c.txt"),
                URL::fileURLWithPath("/elsewhere/d.txt")});
  const auto menu = host->menu(MenuKind::contextualMenuForItems);
  ASSERT_NE(menu, nullptr);
  host->choose(item(*menu, "Pin"));
  // The selection alternates between the daemons, but a.txt and c.txt are gathered into one URL in
  // selection order. The path under /elsewhere belongs to no daemon and is left out.
  EXPECT_EQ(openedLines(), (std::vector<std::string>{"1", "orvel://X/fs/pin?paths=/a%2Etxt:/c%2Etxt", "1",
                                                     "orvel://Y/fs/pin?paths=/b%2Etxt"}));
}

TEST_F(ActionTest, PinOfHostileNamesKeepsThemInsideOneArgument) {
  // The name holds characters special to URLs and to a shell. Its "%41" must become "%2541", since
  // a percent sign left alone would be decoded to "A" by the receiver.
  const auto menu = menuFor({"x?y#z%41/../$(id);'`"});
  host->choose(item(*menu, "Pin"));
  EXPECT_EQ(openedLines(),
            (std::vector<std::string>{"1", "orvel://X/fs/pin?paths=/x%3Fy%23z%2541%2F%2E%2E%2F%24%28id%29%3B%27%60"}));
}

TEST_F(ActionTest, AnOpenerThatCannotStartIsLoggedByTheGuard) {
  openerPath = "/nonexistent/opener";
  // The new opener path only reaches the extension through load(), so the old host is dropped and
  // a fresh one set up.
  host.reset();
  load();
  const auto menu = menuFor({"free.txt"});
  host->choose(item(*menu, "Pin"));
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Unexpected exception at startPinningAction "), 1u);
  // The loops go on.
  const auto before = daemon.count("GET", "/pin");
  // One second is the period of the pinning pass; exactly one more request shows that the
  // exception did not stop the loop.
  advanceSeconds(1);
  EXPECT_EQ(daemon.count("GET", "/pin"), before + 1);
}

TEST_F(ActionTest, UnpinSendsOneDeleteAndForgetsOnlyAcceptedEntries) {
  daemon.on("DELETE", "/pin?path=user%2Etxt", FakeDaemon::Reply{200, ""});
  // Each entry gets its own request and is judged by its own reply: 200 removes it from the local
  // table at once, 500 leaves it there.
  daemon.on("DELETE", "/pin?path=parent%2FpinnedChild", FakeDaemon::Reply{500, ""});
  const auto menu = menuFor({"user.txt", "parent/pinnedChild"});
  host->choose(item(*menu, "Unpin"));
  EXPECT_EQ(daemon.count("DELETE", "/pin?path=user%2Etxt"), 1u);
  EXPECT_EQ(daemon.count("DELETE", "/pin?path=parent%2FpinnedChild"), 1u);
  EXPECT_FALSE(daemonObject().pinnings().contains("user.txt"));
  EXPECT_TRUE(daemonObject().pinnings().contains("parent/pinnedChild"));
}

TEST_F(ActionTest, UnpinAcrossDaemonsAsksEachItsOwnPath) {
  FakeDaemon other;
  other.linked("/Volumes/Second", "Y");
  other.pins(json::array({{{"path", "b.txt"}}}));
  other.on("DELETE", "/pin?path=b%2Etxt", FakeDaemon::Reply{200, ""});
  daemon.on("DELETE", "/pin?path=user%2Etxt", FakeDaemon::Reply{200, ""});
  discovery.listPorts({daemon.port(), other.port()});
  advanceSeconds(10);
  // The ten seconds above make the second daemon known; the extra second gives a pinning pass the
  // time to read its pins, without which b.txt would not count as pinned.
  advanceSeconds(1);

  host->select({url("user.txt"), URL::fileURLWithPath("/Volumes/Second/b.txt")});
  const auto menu = host->menu(MenuKind::contextualMenuForItems);
  ASSERT_NE(menu, nullptr);
  // Both items are pinned by the user, each at its own daemon.
  EXPECT_EQ(describe(*menu), std::vector<std::string>{"Unpin"});
  host->choose(item(*menu, "Unpin"));

  EXPECT_EQ(daemon.count("DELETE", "/pin?path=user%2Etxt"), 1u);
  EXPECT_EQ(other.count("DELETE", "/pin?path=b%2Etxt"), 1u);
  // The counts above would not notice the first daemon also being asked for b.txt, so all its
  // DELETE requests are added up.
  std::size_t deletes = 0;
  for (const auto& request : daemon.requests()) deletes += request.method == "DELETE";
  EXPECT_EQ(deletes, 1u);
  EXPECT_TRUE(extension().daemonForPath("/Volumes/Second")->pinnings().empty());
}

TEST_F(ActionTest, CopyLinkPutsTheEntryLinkOnThePasteboard) {
  struct Case {
    std::string path;
    std::string target;
    json entry;
    std::string link;
  };
  // The lookup takes the whole encoded path, while the link holds the id and only the last name:
  // "docs/a b.txt" with id 42 ends in /42/a%20b%2Etxt. A file gets "?reveal=true", a directory
  // does not.
  const std::vector<Case> cases{
      {"docs/a b.txt", "/fsEntry?path=docs%2Fa%20b%2Etxt", {{"id", 42}, {"type", "file"}},
       "orvel://X/file/42/a%20b%2Etxt?reveal=true"},
      {"docs", "/fsEntry?path=docs", {{"id", 7}, {"type", "directory"}}, "orvel://X/file/7/docs"},
      // The id goes in as text, hyphens and all.
      {"q?#.txt", "/fsEntry?path=q%3F%23%2Etxt", {{"id", "3f2504e0-4f89-11d3"}, {"type", "file"}},
       "orvel://X/file/3f2504e0-4f89-11d3/q%3F%23%2Etxt?reveal=true"},
  };
  for (const auto& c : cases) {
    daemon.on("GET", c.target, FakeDaemon::Reply{200, c.entry.dump()});
    const auto menu = menuFor({c.path});
    host->choose(item(*menu, "Copy link"));
    EXPECT_EQ(host->pasteboard().stringForType(findersync::PasteboardTypeString), c.link) << c.path;
  }
}

TEST_F(ActionTest, CopyLinkWithoutAnEntryLeavesThePasteboardAlone) {
  host->pasteboard().setString("before", findersync::PasteboardTypeString);
  // Taken after the setup's own write. Comparing it later also catches a write that happens to put
  // the same text back.
  const auto changes = host->pasteboard().changeCount();
  // The body holds a usable id, so only the status 404 can make this lookup fail.
  daemon.on("GET", "/fsEntry?path=gone%2Etxt", FakeDaemon::Reply{404, R"({"id":1})"});
  const auto menu = menuFor({"gone.txt"});
  host->choose(item(*menu, "Copy link"));
  EXPECT_EQ(host->pasteboard().stringForType(findersync::PasteboardTypeString), "before");
  EXPECT_EQ(host->pasteboard().changeCount(), changes);
  EXPECT_EQ(linesStartingWith(logLines(), "ORVEL: Unexpected exception at getOrvelnetAction "), 1u);
}

} // namespace
} // namespace orvelfinder::testing
