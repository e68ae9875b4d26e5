/*
 * Tests the bookmark list at two levels: FileURL, which turns paths into escaped URLs and back,
 * and SharedFileList, which reads a file into a snapshot and inserts or removes items by it. Most
 * list tests write a file, take one snapshot, change the list and compare the whole file text.
 * Items from a snapshot have to keep their meaning after the file has changed. The last test runs
 * as root and hands the list to another user in a child process.
 */
#include "sharedfilelist/SharedFileList.h"

#include "ScopedEnvironment.h"
#include "ScopedWorkingDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using sharedfilelist::FileURL;
using sharedfilelist::InsertPosition;
using sharedfilelist::ListKind;
using sharedfilelist::SharedFileList;

namespace {

class SharedFileListTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/sharedfilelist-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes the parent directories as well and replaces what the file held, so a test can lay down a
  // list in one call.
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
};

TEST(FileURL, EscapesWhatWouldBreakALineAndDecodesItBack) {
  // Each pair is checked both ways. Escaping works on bytes, so the two UTF-8 bytes of the
  // accented letter give "%C3%A9", and "%" itself becomes "%25" so that decoding is unambiguous.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/My Files", "file:///home/u/My%20Files"},
      {"/a\nb", "file:///a%0Ab"},
      {"/100%/#?", "file:///100%25/%23%3F"},
      {"/Caf\xC3\xA9", "file:///Caf%C3%A9"},
      {"/", "file:///"},
  };
  for (const auto& [path, url] : cases) {
    auto made = FileURL::fromPath(path);
    EXPECT_EQ(made.absoluteString(), url) << path;
    auto parsed = FileURL::fromString(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(parsed->path(), path);
  }
  // "localhost" means this machine and is accepted; another host or scheme names no local path and
  // yields nothing.
  EXPECT_EQ(FileURL::fromString("file://localhost/srv")->path(), "/srv");
  EXPECT_FALSE(FileURL::fromString("file://other-host/srv"));
  EXPECT_FALSE(FileURL::fromString("sftp://host/srv"));
}

TEST(FileURL, NormalisesPathsAndNamesTheLastComponent) {
  // Relative paths are resolved against the working directory, so the test needs one it knows.
  ScopedWorkingDirectory cwdGuard;
  const std::string cwd = cwdGuard.path().string();
  // In the first pair ".." cancels b, "." vanishes and the trailing slash is dropped, which leaves
  // "/a/c/d".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/../c/./d/", "/a/c/d"},
      {"//a//b", "/a/b"},
      {"rel/x", cwd + "/rel/x"},
      {"/..", "/"},
  };
  for (const auto& [path, normal] : cases)
    EXPECT_EQ(FileURL::fromPath(path).path(), normal) << path;
  EXPECT_EQ(FileURL::fromPath("/a/Documents/").lastPathComponent(), "Documents");
  EXPECT_EQ(FileURL::fromPath("/").lastPathComponent(), "/");
}

TEST_F(SharedFileListTest, SnapshotListsItemsWithTheirDisplayNames) {
  auto file = root_ / "bookmarks";
  // Five lines give four items, since the blank one is none. The name is the label after the first
  // space, or else the decoded last path component: "My%20Photos" reads "My Photos", and the root
  // is called "/".
  write(file, "file:///srv/music Tunes\n\nfile:///srv/My%20Photos\nsftp://host/share/docs/\nfile:///\n");
  auto snapshot = SharedFileList(file).copySnapshot();
  ASSERT_TRUE(snapshot);
  std::vector<std::string> names;
  for (const auto& item : *snapshot)
    names.push_back(item.displayName());
  EXPECT_EQ(names, (std::vector<std::string>{"Tunes", "My Photos", "docs", "/"}));

  // A list that does not exist counts as empty, whereas one that cannot be read, such as a
  // directory, gives no snapshot at all.
  auto missing = SharedFileList(root_ / "nothing" / "here").copySnapshot();
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  fs::create_directories(root_ / "a-directory");
  EXPECT_FALSE(SharedFileList(root_ / "a-directory").copySnapshot());
}

TEST_F(SharedFileListTest, InsertKeepsOtherLinesAndMovesAnExistingURL) {
  auto file = root_ / "bookmarks";
  write(file, "file:///one One\n\nfile:///two\nfile:///three\n");
  SharedFileList list(file);
  // This one snapshot serves the whole test: items 0, 1 and 2 are one, two and three, and they
  // must still be found after the file has changed.
  auto snapshot = *list.copySnapshot();

  ASSERT_TRUE(list.insertItemURL(FileURL::fromPath("/new"), InsertPosition::after(snapshot[0])));
  EXPECT_EQ(read(file), "file:///one One\nfile:///new\n\nfile:///two\nfile:///three\n");

  // An item already listed moves, keeping its label, rather than appearing twice.
  ASSERT_TRUE(list.insertItemURL(FileURL::fromPath("/one"), InsertPosition::after(snapshot[2])));
  // The inserted URL carried no label; "One" came along from the old line.
  EXPECT_EQ(read(file), "file:///new\n\nfile:///two\nfile:///three\nfile:///one One\n");

  ASSERT_TRUE(list.insertItemURL(FileURL::fromPath("/first"), InsertPosition::beforeFirst()));
  EXPECT_EQ(read(file), "file:///first\nfile:///new\n\nfile:///two\nfile:///three\nfile:///one One\n");
}

TEST_F(SharedFileListTest, ItemsThatLeftTheListAreHandledSafely) {
  auto file = root_ / "bookmarks";
  // Lines one and three have the same bytes, so only their place among the equal lines tells items
  // 0 and 2 apart.
  write(file, "file:///a/x\nfile:///b/x\nfile:///a/x\n");
  SharedFileList list(file);
  auto snapshot = *list.copySnapshot();
  ASSERT_EQ(snapshot.size(), 3u);

  // Identical lines are told apart: the third item is the second copy.
  ASSERT_TRUE(list.removeItem(snapshot[2]));
  EXPECT_EQ(read(file), "file:///a/x\nfile:///b/x\n");
  // The first copy is still in the file with the same text, yet it must not be taken for the
  // removed second one.
  EXPECT_FALSE(list.removeItem(snapshot[2]));
  EXPECT_EQ(read(file), "file:///a/x\nfile:///b/x\n");

  // Inserting after a vanished anchor still keeps the URL, at the end.
  ASSERT_TRUE(list.removeItem(snapshot[0]));
  ASSERT_TRUE(list.insertItemURL(FileURL::fromPath("/c"), InsertPosition::after(snapshot[2])));
  // By now only b is left and the anchor is gone, so c goes to the end.
  EXPECT_EQ(read(file), "file:///b/x\nfile:///c\n");
}

TEST_F(SharedFileListTest, WritingKeepsASymbolicLinkAndTheFileMode) {
  auto target = root_ / "dotfiles" / "bookmarks";
  write(target, "file:///a\n");
  // New lists get 0600, as a later test shows, so finding 0640 afterwards means the mode was
  // carried over.
  fs::permissions(target, fs::perms(0640));
  auto link = root_ / "config" / "bookmarks";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);

  ASSERT_TRUE(SharedFileList(link).insertItemURL(FileURL::fromPath("/b"), InsertPosition::beforeFirst()));
  // Renaming a new file over the link's own path would have left a regular file here and the
  // target unchanged.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "file:///b\nfile:///a\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
}

TEST_F(SharedFileListTest, DefaultPathsFollowTheConfigurationHome) {
  ScopedEnvironment environment;
  environment.set("HOME", "/home/tester");
  environment.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(*SharedFileList::defaultPath(ListKind::favoriteItems), fs::path("/cfg/gtk-3.0/bookmarks"));
  EXPECT_EQ(*SharedFileList::defaultPath(ListKind::favoriteVolumes), fs::path("/cfg/shelfctl/locations"));
  // A relative or empty XDG_CONFIG_HOME is ignored.
  for (const char* value : {"relative", ""}) {
    // Sets the same variable again; the guard undoes its changes newest first, so the value from
    // before the test is restored last.
    environment.set("XDG_CONFIG_HOME", value);
    EXPECT_EQ(*SharedFileList::defaultPath(ListKind::favoriteItems), fs::path("/home/tester/.config/gtk-3.0/bookmarks"));
  }
}

// Runs `body` in a child process with the user's and group's identity only.
template <class Body> bool asUser(uid_t user, gid_t group, Body body) {
  pid_t child = ::fork();
  if (child == 0) {
    // The order matters: once the user is changed, the process may no longer change its groups.
    // Clearing the supplementary groups keeps root's from lending access.
    bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(group, group, group) == 0 &&
              ::setresuid(user, user, user) == 0 && body();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // A signal can interrupt waitpid before the child has ended, so EINTR is tried again.
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed fork, a death by signal and a failed body all count as false.
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root changing a user's list leaves it the user's, with nothing beside it
// that the user could not open: the user's next change still works.
TEST_F(SharedFileListTest, RootKeepsTheListItsOwnersAndLocksNobodyOut) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root";
  constexpr uid_t user = 54321;
  constexpr gid_t group = 54322;
  fs::permissions(root_, fs::perms(0755)); // the user must reach the configuration
  const fs::path config = root_ / "config";
  const fs::path file = config / "gtk-3.0" / "bookmarks";
  fs::create_directories(config);
  // Only the configuration directory is given to the user. In the second round "gtk-3.0" does not
  // exist, and what root creates there must still end up as the user's.
  ASSERT_EQ(::chown(config.c_str(), user, group), 0);
  for (bool listExists : {true, false}) {
    SCOPED_TRACE(listExists ? "an existing list" : "a new list and its directory");
    fs::remove_all(file.parent_path());
    if (listExists) {
      write(file, "file:///a\n");
      fs::permissions(file, fs::perms(0644));
      ASSERT_EQ(::chown(file.parent_path().c_str(), user, group), 0);
      ASSERT_EQ(::chown(file.c_str(), user, group), 0);
    }
    ASSERT_TRUE(SharedFileList(file).insertItemURL(FileURL::fromPath("/by-root"), InsertPosition::beforeFirst()));

    // Goes through everything below the configuration, so a helper file left beside the list is
    // checked too; lstat looks at a link itself.
    for (const auto& entry : fs::recursive_directory_iterator(config)) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user) << entry.path();
      EXPECT_EQ(st.st_gid, group) << entry.path();
    }
    // An existing list keeps its 0644, and a new one is readable by its owner alone.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(listExists ? 0644 : 0600));

    EXPECT_TRUE(asUser(user, group, [&] {
      return SharedFileList(file).insertItemURL(FileURL::fromPath("/by-user"), InsertPosition::beforeFirst()).has_value();
    }));
    EXPECT_EQ(read(file), listExists ? "file:///by-user\nfile:///by-root\nfile:///a\n" : "file:///by-user\nfile:///by-root\n");
  }
}

} // namespace
