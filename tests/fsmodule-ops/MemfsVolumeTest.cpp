// A volume served by the example in-memory file system through the library:
// what the module sends is what the library reads, and the lookup counts of
// both sides balance.
#include "VolumeFixture.h"

#include "FsProcess.h"

#include "fskit/CollectingEntryPacker.h"
#include "fskit/Error.h"
#include "fskit/FSItemSetAttributesRequest.h"

#include "concurrency/BlockOn.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace ZVFSModule::testing {
namespace {

using fskit::FSVolumeOpenMode::read;
using fskit::FSVolumeOpenMode::write;

class MemfsVolume : public VolumeFixture {
protected:
  void SetUp() override {
    load(memfs_.takeSocket());
    // FSKit learns the root's attributes before it opens or lists it.
    ASSERT_TRUE(host().getAttributes(fsVolume(), root()).ok());
  }

  // Deactivation ends the file system's loop with the connection.
  void TearDown() override {
    deactivate();
    const auto status = memfs_.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  // Live nodes of the file system, from its statistics.
  std::uint64_t liveNodes() {
    concurrency::blockOn([this]() -> concurrency::Task<void> {
      auto updating = volume().updateVolumeStatistics();
      co_await std::move(updating);
    });
    auto statistics = volume().cachedVolumeStatistics();
    return statistics->totalFiles - statistics->freeFiles;
  }

  // The live nodes once they are `expected`, or what they are after a while:
  // the file system's workers may apply a FORGET after a later STATFS.
  std::uint64_t liveNodesReaching(std::uint64_t expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uint64_t live = liveNodes();
    while (live != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      live = liveNodes();
    }
    return live;
  }

  fskit::FSItemRef create(std::string_view text, fskit::FSItemType type, std::uint32_t mode) {
    auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
    request->setMode(mode);
    auto created = host().createItem(fsVolume(), name(text), type, root(), request);
    EXPECT_TRUE(created.ok()) << text << ": " << created.error->description();
    return created.value<0>();
  }
  fskit::FSItemRef lookup(std::string_view text) {
    auto found = host().lookupItem(fsVolume(), name(text), root());
    EXPECT_TRUE(found.ok()) << text << ": " << (found.ok() ? "" : found.error->description());
    return found.value<0>();
  }
  std::set<std::string> list() {
    EXPECT_TRUE(host().openItem(fsVolume(), root(), read).ok());
    auto packer = std::make_shared<fskit::CollectingEntryPacker>();
    auto listed = host().enumerateDirectory(fsVolume(), root(), 0, 0,
                                            std::make_shared<fskit::FSItemGetAttributesRequest>(
                                                fskit::FSItemAttribute::size),
                                            packer);
    EXPECT_TRUE(listed.ok()) << listed.error->description();
    EXPECT_TRUE(host().closeItem(fsVolume(), root(), 0).ok());
    std::set<std::string> names;
    for (const auto& entry : packer->entries()) {
      EXPECT_TRUE(entry.attributes);
      names.insert(*entry.name->string());
    }
    return names;
  }

  orvelfs3::test::FsProcess memfs_{MEMFS_PATH, {}};
};

TEST_F(MemfsVolume, CreateWriteReadRenameListXattrsRemoveAndTheCountsBalance) {
  EXPECT_EQ(liveNodes(), 1u);

  // A file written in chunks and read back.
  auto file = create("hello", fskit::FSItemType::file, 0640);
  EXPECT_EQ(item(file)->attributes()->mode(), 0640u);
  std::vector<std::byte> contents(3 * 1048576 / 2);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = std::byte(i * 7 % 256);
  ASSERT_TRUE(host().openItem(fsVolume(), file, read).ok());
  ASSERT_TRUE(host().openItem(fsVolume(), file, write).ok());
  auto written = host().write(fsVolume(), fskit::Data(contents), file, 0);
  ASSERT_TRUE(written.ok()) << written.error->description();
  EXPECT_EQ(written.value(), static_cast<std::int64_t>(contents.size()));
  std::vector<std::byte> buffer(2 * 1048576);
  auto readBack = host().read(fsVolume(), file, 0, static_cast<std::int64_t>(buffer.size()), buffer);
  ASSERT_TRUE(readBack.ok());
  ASSERT_EQ(readBack.value(), static_cast<std::int64_t>(contents.size()));
  EXPECT_TRUE(std::equal(contents.begin(), contents.end(), buffer.begin()));
  ASSERT_TRUE(host().closeItem(fsVolume(), file, read).ok());
  ASSERT_TRUE(host().closeItem(fsVolume(), file, 0).ok());
  EXPECT_FALSE(item(file)->fh());
  auto attributes = host().getAttributes(fsVolume(), file);
  EXPECT_EQ(attributes.value()->size(), contents.size());

  // Extended attributes: set, get, list, remove.
  auto color = name("user.color");
  ASSERT_TRUE(host().setXattr(fsVolume(), color, fskit::Data(std::string_view("blue")), file,
                              fskit::FSSetXattrPolicy::mustCreate)
                  .ok());
  EXPECT_EQ(*host().setXattr(fsVolume(), color, fskit::Data(std::string_view("red")), file,
                             fskit::FSSetXattrPolicy::mustCreate)
                 .error,
            fskit::fs_errorForPOSIXError(EEXIST));
  EXPECT_EQ(host().xattr(fsVolume(), color, file).value(), fskit::Data(std::string_view("blue")));
  auto names = host().xattrs(fsVolume(), file);
  ASSERT_EQ(names.value().size(), 1u);
  EXPECT_EQ(*names.value()[0]->string(), "user.color");
  ASSERT_TRUE(host().setXattr(fsVolume(), color, std::nullopt, file, fskit::FSSetXattrPolicy::remove).ok());
  EXPECT_EQ(*host().xattr(fsVolume(), color, file).error, fskit::fs_errorForPOSIXError(ENODATA));

  // Renames: onto a free name, then over another file: the names are
  // exchanged, and the host removes the replaced file from the old name.
  ASSERT_TRUE(host().renameItem(fsVolume(), file, root(), name("hello"), name("greeting"), root()).ok());
  auto other = create("other", fskit::FSItemType::file, 0600);
  EXPECT_EQ(*host().renameItem(fsVolume(), other, root(), name("other"), name("greeting"), root()).error,
            fskit::fs_errorForPOSIXError(EEXIST));
  ASSERT_TRUE(host().renameItem(fsVolume(), file, root(), name("greeting"), name("other"), root(), other).ok());
  EXPECT_EQ(lookup("other"), file);
  EXPECT_EQ(lookup("greeting"), other);
  ASSERT_TRUE(host().removeItem(fsVolume(), other, name("greeting"), root()).ok());

  // More kinds of item, each found again by name.
  auto directory = create("sub", fskit::FSItemType::directory, 0750);
  EXPECT_EQ(item(directory)->attributes()->type(), fskit::FSItemType::directory);
  auto fifo = create("pipe", fskit::FSItemType::fifo, 0600);
  EXPECT_EQ(item(fifo)->attributes()->type(), fskit::FSItemType::fifo);
  auto link = host().createSymbolicLink(fsVolume(), name("link"), root(), nullptr, name("other"));
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(*host().readSymbolicLink(fsVolume(), link.value<0>()).value()->string(), "other");
  EXPECT_EQ(lookup("sub"), directory);
  EXPECT_EQ(list(), (std::set<std::string>{"other", "sub", "pipe", "link"}));
  EXPECT_EQ(liveNodes(), 6u); // the replaced file is still looked up

  // Everything removed: the nodes stay while FSKit holds them, and go with the reclaims.
  for (auto [item, text] : std::vector<std::pair<fskit::FSItemRef, const char*>>{
           {file, "other"}, {directory, "sub"}, {fifo, "pipe"}, {link.value<0>(), "link"}})
    ASSERT_TRUE(host().removeItem(fsVolume(), item, name(text), root()).ok()) << text;
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(liveNodes(), 6u);
  for (const auto& held : {file, other, directory, fifo, link.value<0>()})
    ASSERT_TRUE(host().reclaimItem(fsVolume(), held).ok());
  EXPECT_EQ(liveNodesReaching(1), 1u);
  EXPECT_EQ(host().extraReplies(), 0u);
}

TEST_F(MemfsVolume, AccessChecksAndErrorsOfTheFileSystemReachFSKit) {
  // The example has no access operation.
  EXPECT_EQ(*host().checkAccess(fsVolume(), root(), fskit::FSAccess::readData).error,
            fskit::fs_errorForPOSIXError(ENOTSUP));
  EXPECT_EQ(*host().lookupItem(fsVolume(), name("missing"), root()).error, fskit::fs_errorForPOSIXError(ENOENT));
  // A hard link is a second name of the same node, whose lookup the reclaim gives back.
  auto file = create("f", fskit::FSItemType::file, 0600);
  ASSERT_TRUE(host().createLink(fsVolume(), file, name("g"), root()).ok());
  EXPECT_EQ(*host().createLink(fsVolume(), file, name("g"), root()).error, fskit::fs_errorForPOSIXError(EEXIST));
  auto second = host().lookupItem(fsVolume(), name("g"), root());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value<0>(), file);
  ASSERT_TRUE(host().removeItem(fsVolume(), file, name("g"), root()).ok());
  ASSERT_TRUE(host().removeItem(fsVolume(), file, name("f"), root()).ok());
  ASSERT_TRUE(host().reclaimItem(fsVolume(), file).ok());
  EXPECT_EQ(liveNodesReaching(1), 1u);
}

} // namespace
} // namespace ZVFSModule::testing
