/*
 * Runs the shelfctl tool as a separate process and checks its exit status, its two output streams
 * and the exact bytes of the list files. The fixture gives each test a home and a configuration
 * directory under one temporary root and passes them through the environment, so no real list is
 * touched. A test usually writes a list, calls run() and reads the list back. Wrong usage has to
 * report on the error stream, while a failed change only shows in the status.
 */
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A home and a configuration directory of their own for every test.
class ShelfctlCommand : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/shelfctl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    config_ = root_ / "config";
    // The configuration directory is not made here, so a first add has to create the directories
    // it writes into.
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // HOME also decides what "~" stands for in the arguments, so a tilde path leads into home_.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", config_.string()}};
  }

  ToolProcess::Result run(const std::vector<std::string>& arguments) const {
    return ToolProcess(arguments, environment(), root_.string()).wait();
  }

  // The two lists lie in different directories, which lets a test break one and leave the other
  // alone.
  fs::path favorites() const { return config_ / "gtk-3.0" / "bookmarks"; }
  fs::path locations() const { return config_ / "shelfctl" / "locations"; }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // A file that does not exist reads as "" as well, so an empty result alone does not prove that
  // the list is there.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path makeDirectory(const std::string& name) const {
    fs::path path = home_ / name;
    fs::create_directories(path);
    return path;
  }

  fs::path root_, home_, config_;
};

// The exact text printed when no argument is given; the test adds a newline to each entry, so the
// empty strings are blank lines.
const char* const kFixedHelp[] = {
    "OVERVIEW: A utility for managing Finder sidebar favorites",
    "",
    "",
    "OPTIONS:",
    "  -h, --help              Show help information.",
    "  --version               Show the version.",
    "",
    "SUBCOMMANDS:",
    "  add-favorites           Add a folder or file to Finder sidebar favorites",
    "  remove-favorites        Remove a folder or file from Finder sidebar favorites",
    "  add-locations           Add a folder or volume to Finder sidebar locations",
    "  remove-locations        Remove a folder or volume from Finder sidebar locations",
};

TEST_F(ShelfctlCommand, NoArgumentPrintsTheFixedHelpAndFails) {
  auto result = run({});
  std::string expected;
  for (const char* line : kFixedHelp) {
    std::string text(line);
    // Indented lines put their description at the 27th character.
    if (text.rfind("  ", 0) == 0) {
      // Checks the table itself. For "  --version" the search from index 2 finds the gap at 11,
      // and the first character after the gap must be at index 26.
      EXPECT_EQ(text.find_first_not_of(' ', text.find("  ", 2)), 26u) << text;
    }
    expected += text + "\n";
  }
  EXPECT_EQ(result.out, expected);
  // The help goes to standard output even though the run counts as failed.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(favorites()));
}

TEST_F(ShelfctlCommand, VersionAndHelpFlagsSucceed) {
  auto version = run({"--version"});
  EXPECT_EQ(version.out, "1.0.1\n");
  EXPECT_EQ(version.status, 0);

  for (const char* flag : {"-h", "--help"}) {
    auto help = run({flag});
    EXPECT_EQ(help.status, 0) << flag;
    // This help is not the fixed one: its title goes on with "and locations". Only parts are
    // searched for, so the rest of the layout is free.
    EXPECT_NE(help.out.find("A utility for managing Finder sidebar favorites and locations"), std::string::npos);
    EXPECT_NE(help.out.find("remove-locations"), std::string::npos);
  }
}

TEST_F(ShelfctlCommand, SubcommandsDeclareTheirPathHelp) {
  const std::pair<const char*, const char*> cases[] = {
      {"add-favorites", "Path to the folder or file to add"},
      {"remove-favorites", "Path to the folder or file to remove"},
      {"add-locations", "Path to the folder or volume to add to locations"},
      {"remove-locations", "Path to the folder or volume to remove from locations"},
  };
  for (const auto& [command, help] : cases) {
    auto result = run({command, "--help"});
    EXPECT_EQ(result.status, 0) << command;
    EXPECT_NE(result.out.find(help), std::string::npos) << command << ":\n" << result.out;
  }
}

TEST_F(ShelfctlCommand, ParserErrorsFailWithoutTouchingTheList) {
  // The list has content from the start, so a rewrite by any of the failing runs would show in the
  // comparison after it.
  write(favorites(), "file:///srv/music\n");
  const std::vector<std::vector<std::string>> cases = {
      {"add-favorites"},                                // missing path
      {"add-favorites", home_.string(), "extra"},       // extra argument
      {"add-favourites", home_.string()},               // no such subcommand
      {"add-favorites", "--version", home_.string()},  // version belongs to the root
  };
  for (const auto& arguments : cases) {
    auto result = run(arguments);
    EXPECT_NE(result.status, 0) << arguments[0];
    EXPECT_NE(result.err, "") << arguments[0];
    EXPECT_EQ(read(favorites()), "file:///srv/music\n");
  }
}

TEST_F(ShelfctlCommand, AddFavoritesExpandsTildeAndAppendsAfterTheLastItem) {
  makeDirectory("Documents");
  write(favorites(), "file:///srv/music Music\nfile:///srv/photos\n");
  // The tilde is handed over as it stands and has to come out as the test's home.
  auto result = run({"add-favorites", "~/Documents"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // The path can be joined on without escaping, because mkdtemp fills the pattern with letters and
  // digits only.
  EXPECT_EQ(read(favorites()), "file:///srv/music Music\nfile:///srv/photos\nfile://" + home_.string() + "/Documents\n");
}

TEST_F(ShelfctlCommand, AddToAnEmptyListMakesTheFirstItem) {
  auto file = makeDirectory("notes.txt"); // any existing path will do
  auto result = run({"add-locations", file.string()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read(locations()), "file://" + file.string() + "\n");
  // Adding to the locations must not create the other list as a side effect.
  EXPECT_FALSE(fs::exists(favorites()));
}

TEST_F(ShelfctlCommand, AddFailsSilentlyAndLeavesTheListUnchanged) {
  write(locations(), "file:///srv/music\n");
  write(favorites(), "file:///srv/photos\n");
  // Covers an absolute path that does not exist, the same through a tilde, and an empty argument;
  // the last is present, so it is not the parser's "missing path".
  const std::vector<std::string> cases[] = {
      {"add-locations", (home_ / "missing").string()},
      {"add-favorites", "~/missing"},
      {"add-favorites", ""},
  };
  for (const auto& arguments : cases) {
    auto result = run(arguments);
    EXPECT_EQ(result.status, 1) << arguments[1];
    // Adding both streams into one string checks in one step that neither received anything.
    EXPECT_EQ(result.out + result.err, "") << arguments[1];
  }
  EXPECT_EQ(read(locations()), "file:///srv/music\n");
  EXPECT_EQ(read(favorites()), "file:///srv/photos\n");
}

TEST_F(ShelfctlCommand, FailsSilentlyWhenTheListCannotBeReadOrWritten) {
  auto folder = makeDirectory("Documents");
  // Tests run as root, which no permission stops. A list that is a link to a
  // file whose name leaves no room for the temporary beside it can be read but
  // never replaced.
  const fs::path unwritable = root_ / std::string(250, 'l');
  // Null contents leave the link dangling, so the list reads as empty and the failure comes at the
  // insertion; otherwise the list can be read and fails only when replaced.
  const auto linkTo = [&](const fs::path& list, const std::string* contents) {
    fs::create_directories(list.parent_path());
    if (contents)
      write(unwritable, *contents);
    fs::create_symlink(unwritable, list);
  };
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::vector<std::string> arguments;
    // An empty path means there is no list whose survival could be checked, as in the two cases
    // without a snapshot.
    fs::path list;
    std::string before; // the list's contents, which must survive
  };
  const std::string one = "file:///srv/a\n", documents = "file:///srv/Documents\n";
  // The rows follow the command's course: two stop at reading the list, then come inserting into
  // an empty list, inserting after an item, and removing.
  const Case cases[] = {
      {"no snapshot: a file where the list's directory should be",
       [&] { write(config_ / "gtk-3.0", "not a directory"); }, {"add-favorites", folder.string()}, {}, ""},
      {"no snapshot: a directory where the list should be",
       [&] { fs::create_directories(locations()); }, {"add-locations", folder.string()}, {}, ""},
      {"no insertion into an empty list", [&] { linkTo(favorites(), nullptr); }, {"add-favorites", folder.string()},
       favorites(), ""},
      {"no insertion after the last item", [&] { linkTo(favorites(), &one); }, {"add-favorites", folder.string()},
       favorites(), one},
      {"no removal", [&] { linkTo(favorites(), &documents); }, {"remove-favorites", folder.string()}, favorites(),
       documents},
  };
  for (const auto& c : cases) {
    fs::remove_all(config_);
    // Removing the configuration takes away only the link, not the file it leads to. Contents left
    // from an earlier case would keep the link from dangling.
    fs::remove(unwritable);
    fs::create_directories(config_);
    c.setUp();
    auto result = run(c.arguments);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.out + result.err, "") << c.what;
    if (!c.list.empty()) {
      EXPECT_TRUE(fs::is_symlink(c.list)) << c.what;
      // exists follows the link, so a dangling one counts as "", which matches the empty text
      // expected for it.
      EXPECT_EQ(fs::exists(c.list) ? read(c.list) : "", c.before) << c.what;
    }
  }
}

// Each line of a list keeps its own bytes: line endings, a missing final
// newline and all lines the command did not touch come back as they were.
TEST_F(ShelfctlCommand, ListFilesKeepTheirBytesApartFromTheChangedLine) {
  const auto folder = makeDirectory("Work");
  const std::string work = "file://" + folder.string();
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> arguments;
    int status;
    std::string after;
  };
  // Removal goes by display name, not by path: "/x/Alpha" ends in "Alpha", which is the label of
  // the first line, so that line goes although its URL ends in "a". Adding uses a real folder,
  // while the paths to remove need not exist.
  const Case cases[] = {
      {"CRLF: removal by label", "file:///srv/a Alpha\r\nfile:///srv/b\r\n", {"remove-favorites", "/x/Alpha"}, 0,
       "file:///srv/b\r\n"},
      {"CRLF: removal by file name", "file:///srv/a\r\nfile:///srv/b\r\n", {"remove-favorites", "/x/b"}, 0,
       "file:///srv/a\r\n"},
      {"CRLF: adding a listed folder keeps one line", "file:///srv/a\r\n" + work + "\r\n",
       {"add-favorites", folder.string()}, 0, "file:///srv/a\r\n" + work + "\r\n"},
      {"CRLF: a new line takes the file's ending", "file:///srv/a\r\n", {"add-favorites", folder.string()}, 0,
       "file:///srv/a\r\n" + work + "\r\n"},
      {"mixed endings stay mixed", "file:///srv/a\r\n\nfile:///srv/b\nfile:///srv/c\r\n",
       {"remove-favorites", "/x/b"}, 0, "file:///srv/a\r\n\nfile:///srv/c\r\n"},
      {"no final newline: adding", "file:///srv/a", {"add-favorites", folder.string()}, 0,
       "file:///srv/a\n" + work},
      {"no final newline: removing another line", "file:///srv/a\nfile:///srv/b", {"remove-favorites", "/x/a"}, 0,
       "file:///srv/b"},
      {"no final newline, CRLF: removing the last line", "file:///srv/a\r\nfile:///srv/b",
       {"remove-favorites", "/x/b"}, 0, "file:///srv/a"},
      {"foreign lines stay byte for byte", "  \t\r\n\r\nfile:///srv/a x\ty \r\nfile:///srv/b\n",
       {"remove-favorites", "/x/b"}, 0, "  \t\r\n\r\nfile:///srv/a x\ty \r\n"},
      {"nothing removed, nothing written", "file:///srv/a\r\nfile:///srv/b", {"remove-favorites", "/x/c"}, 1,
       "file:///srv/a\r\nfile:///srv/b"},
  };
  for (const auto& c : cases) {
    // Each case starts from its own bytes, so the rows do not depend on their order.
    write(favorites(), c.before);
    auto result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(read(favorites()), c.after) << c.what;
  }
}

// A list file that is a symbolic link stays one: the list is written where it
// leads, or not at all.
TEST_F(ShelfctlCommand, AListThatIsALinkIsWrittenThroughIt) {
  const auto folder = makeDirectory("Work");
  const std::string work = "file://" + folder.string() + "\n";
  const fs::path dotfiles = root_ / "dotfiles";
  struct Case {
    const char* what;
    fs::path target; // where the link points
    int status;
    std::string written; // what the target holds afterwards; nothing when it stays missing
  };
  // The relative target starts from the link's directory: two steps up from config/gtk-3.0 is the
  // test's root, so it names the same dotfiles/bookmarks as the row above.
  const Case cases[] = {
      {"a dangling link: its target is made", dotfiles / "bookmarks", 0, work},
      {"a relative dangling link", "../../dotfiles/bookmarks", 0, work},
      {"a link into a missing directory", root_ / "missing" / "bookmarks", 1, ""},
      {"a link to itself", favorites(), 1, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(config_);
    fs::remove_all(dotfiles);
    fs::create_directories(favorites().parent_path());
    // The directory exists but the file in it does not, so the link dangles. The directory
    // "missing" is never made, and the command is expected to fail rather than create it.
    fs::create_directories(dotfiles);
    fs::create_symlink(c.target, favorites());
    auto result = run({"add-favorites", folder.string()});
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_TRUE(fs::is_symlink(favorites())) << c.what;
    // Compares the link's stored text, so a relative link must not come back as an absolute one.
    EXPECT_EQ(fs::read_symlink(favorites()), c.target) << c.what;
    // A relative target counts from the directory of the link, not from the working directory.
    const fs::path target = c.target.is_absolute() ? c.target : favorites().parent_path() / c.target;
    if (c.written.empty()) {
      // symlink_status does not follow links. For the link to itself the target is that link,
      // which may exist; only something that is not a link would mean the command had written
      // there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)) && !fs::is_symlink(target)) << c.what;
    } else {
      EXPECT_EQ(read(target), c.written) << c.what;
    }
  }
}

// "link/.." is the parent of where the link leads: that folder, which the
// file system found, is the one bookmarked.
TEST_F(ShelfctlCommand, ParentOfALinkIsTheParentOfItsTarget) {
  const auto deep = makeDirectory("other/deep");
  const auto dir = makeDirectory("dir");
  // The link lies in "dir" but leads to "other/deep", so going up from it as text and going up on
  // disk arrive at different folders.
  fs::create_symlink(deep, dir / "link");
  // On disk "dir/link/.." is "other"; cancelling the names as text would give "dir". Likewise
  // "dir/link/../.." is the home, so adding "dir" leads back to dir itself.
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "link" / "..").string(), "file://" + (home_ / "other").string()},
      {(dir / "link" / ".." / "deep" / "").string(), "file://" + deep.string()},
      {(dir / "link" / ".." / ".." / "dir").string(), "file://" + dir.string()},
  };
  for (const auto& [path, url] : cases) {
    // Clears the list of the previous case, so that the file holds exactly one line afterwards.
    fs::remove_all(config_);
    auto result = run({"add-favorites", path});
    EXPECT_EQ(result.status, 0) << path;
    EXPECT_EQ(read(favorites()), url + "\n") << path;
  }
}

TEST_F(ShelfctlCommand, PathsWithSpacesAndNewlinesStayOneItem) {
  // Left as they are, the space would begin a label and the newline would begin another item; they
  // are stored as "%20" and "%0A".
  auto folder = makeDirectory("two words\nline");
  ASSERT_EQ(run({"add-favorites", folder.string()}).status, 0);
  ASSERT_EQ(run({"add-favorites", home_.string()}).status, 0);
  auto text = read(favorites());
  EXPECT_EQ(text, "file://" + home_.string() + "/two%20words%0Aline\nfile://" + home_.string() + "\n");

  // The stored name has to be decoded before it is compared, or the escaped line would not match
  // this path.
  EXPECT_EQ(run({"remove-favorites", folder.string()}).status, 0);
  EXPECT_EQ(read(favorites()), "file://" + home_.string() + "\n");
}

TEST_F(ShelfctlCommand, RemoveTakesTheFirstItemOfThatName) {
  // Two items are called "data". The path below ends in "data/", whose trailing slash does not
  // count, and only the upper of the two may go.
  write(locations(), "file:///srv/other\nfile:///a/data\nfile:///b/data\n");
  // The path need not exist.
  auto result = run({"remove-locations", "/nowhere/data/"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read(locations()), "file:///srv/other\nfile:///b/data\n");
}

TEST_F(ShelfctlCommand, RemoveComparesDisplayNamesUnderCanonicalEquivalence) {
  const std::string nfd = "Cafe\xCC\x81";   // "Cafe" + combining acute accent
  const std::string nfc = "Caf\xC3\xA9";    // precomposed e-acute
  struct Case {
    std::string list;
    std::string path;
    int status;
    std::string after;
  };
  // Composed and decomposed forms of the accented letter match in both directions, whether the
  // name comes from the URL or from a label. Case still separates names, and "musi" does not match
  // "music", so a common beginning is not enough.
  const Case cases[] = {
      {"file:///srv/Cafe%CC%81\n", "/x/" + nfc, 0, ""},
      {"file:///srv/Caf%C3%A9\n", "/x/" + nfd, 0, ""},
      {"file:///srv/cafe%CC%81\n", "/x/" + nfc, 1, "file:///srv/cafe%CC%81\n"},   // case matters
      {"file:///srv/x " + nfd + "\n", "/y/" + nfc, 0, ""},                       // a label is the display name
      {"file:///srv/music\nfile:///srv/photos\n", "/srv/musi", 1, "file:///srv/music\nfile:///srv/photos\n"},
  };
  for (const auto& c : cases) {
    write(favorites(), c.list);
    auto result = run({"remove-favorites", c.path});
    // When no name matches, the status is 1 and the list keeps its text, again without a message.
    EXPECT_EQ(result.status, c.status) << c.list;
    EXPECT_EQ(result.out + result.err, "") << c.list;
    EXPECT_EQ(read(favorites()), c.after) << c.list;
  }
}

TEST_F(ShelfctlCommand, ConcurrentAddsLoseNoLine) {
  constexpr int kRuns = 20;
  std::vector<std::unique_ptr<ToolProcess>> runs;
  // All twenty processes are started before the first is waited for, so their reading and writing
  // of the list can overlap. If two worked from the same old contents, the later write would drop
  // the other's line.
  for (int i = 0; i < kRuns; ++i) {
    auto folder = makeDirectory("folder" + std::to_string(i));
    runs.push_back(std::make_unique<ToolProcess>(std::vector<std::string>{"add-favorites", folder.string()},
                                                 environment(), root_.string()));
  }
  for (auto& run : runs)
    EXPECT_EQ(run->wait().status, 0);

  // A multiset keeps duplicates, so a line written twice is noticed. Order is left out because the
  // processes may finish in any sequence.
  std::multiset<std::string> lines;
  std::istringstream text(read(favorites()));
  for (std::string line; std::getline(text, line);)
    lines.insert(line);
  // Twenty lines in total, together with one match for each folder, rule out lost, doubled and
  // damaged lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i)
    EXPECT_EQ(lines.count("file://" + (home_ / ("folder" + std::to_string(i))).string()), 1u) << i;
}

} // namespace
