#include "sharedfilelist/SharedFileList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  EXPECT_EQ(FileURL::fromString("file://localhost/srv")->path(), "/srv");
  EXPECT_FALSE(FileURL::fromString("file://other-host/srv"));
  EXPECT_FALSE(FileURL::fromString("sftp://host/srv"));
}

TEST(FileURL, NormalisesPathsAndNamesTheLastComponent) {
  const std::string cwd = fs::current_path().string();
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
  write(file, "file:///srv/music Tunes\n\nfile:///srv/My%20Photos\nsftp://host/share/docs/\nfile:///\n");
  auto snapshot = SharedFileList(file).copySnapshot();
  ASSERT_TRUE(snapshot);
  std::vector<std::string> names;
  for (const auto& item : *snapshot)
    names.push_back(item.displayName());
  EXPECT_EQ(names, (std::vector<std::string>{"Tunes", "My Photos", "docs", "/"}));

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
  auto snapshot = *list.copySnapshot();

  ASSERT_TRUE(list.insertItemURL(FileURL::fromPath("/new"), InsertPosition::after(snapshot[0])));
  EXPECT_EQ(read(file), "file:///one One\nfile:///new\n\nfile:///two\nfile:///three\n");

  // An item already listed moves, keeping its label, rather than appearing twice.
  ASSERT_TRUE(list.insertItemURL(FileURL::fromPath("/one"), InsertPosition::after(snapshot[2])));
  EXPECT_EQ(read(file), "file:///new\n\nfile:///two\nfile:///three\nfile:///one One\n");

  ASSERT_TRUE(list.insertItemURL(FileURL::fromPath("/first"), InsertPosition::beforeFirst()));
  EXPECT_EQ(read(file), "file:///first\nfile:///new\n\nfile:///two\nfile:///three\nfile:///one One\n");
}

TEST_F(SharedFileListTest, ItemsThatLeftTheListAreHandledSafely) {
  auto file = root_ / "bookmarks";
  write(file, "file:///a/x\nfile:///b/x\nfile:///a/x\n");
  SharedFileList list(file);
  auto snapshot = *list.copySnapshot();
  ASSERT_EQ(snapshot.size(), 3u);

  // Identical lines are told apart: the third item is the second copy.
  ASSERT_TRUE(list.removeItem(snapshot[2]));
  EXPECT_EQ(read(file), "file:///a/x\nfile:///b/x\n");
  EXPECT_FALSE(list.removeItem(snapshot[2]));
  EXPECT_EQ(read(file), "file:///a/x\nfile:///b/x\n");

  // Inserting after a vanished anchor still keeps the URL, at the end.
  ASSERT_TRUE(list.removeItem(snapshot[0]));
  ASSERT_TRUE(list.insertItemURL(FileURL::fromPath("/c"), InsertPosition::after(snapshot[2])));
  EXPECT_EQ(read(file), "file:///b/x\nfile:///c\n");
}

TEST_F(SharedFileListTest, WritingKeepsASymbolicLinkAndTheFileMode) {
  auto target = root_ / "dotfiles" / "bookmarks";
  write(target, "file:///a\n");
  fs::permissions(target, fs::perms(0640));
  auto link = root_ / "config" / "bookmarks";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);

  ASSERT_TRUE(SharedFileList(link).insertItemURL(FileURL::fromPath("/b"), InsertPosition::beforeFirst()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "file:///b\nfile:///a\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
}

TEST_F(SharedFileListTest, DefaultPathsFollowTheConfigurationHome) {
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(*SharedFileList::defaultPath(ListKind::favoriteItems), fs::path("/cfg/gtk-3.0/bookmarks"));
  EXPECT_EQ(*SharedFileList::defaultPath(ListKind::favoriteVolumes), fs::path("/cfg/shelfctl/locations"));
  // A relative or empty XDG_CONFIG_HOME is ignored.
  for (const char* value : {"relative", ""}) {
    ::setenv("XDG_CONFIG_HOME", value, 1);
    EXPECT_EQ(*SharedFileList::defaultPath(ListKind::favoriteItems), fs::path("/home/tester/.config/gtk-3.0/bookmarks"));
  }
}

} // namespace
