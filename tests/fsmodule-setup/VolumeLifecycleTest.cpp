/*
 * Follows a loaded volume through activation, statistics, renaming, synchronizing and
 * deactivation, and checks both what the host is told and which FUSE requests reach the peer.
 * LifecycleTest loads a volume from a URL and keeps the host, peer and volume for the test body;
 * the block device tests at the end build their own, because they need a loop device. Setting up a
 * volume already costs two requests, INIT and STATFS, so expected counts start after those. Work
 * that goes on in the background is awaited by polling with a deadline.
 */
#include "SetupFixture.h"

#include "LoopDevice.h"

#include "ZVFSModule/ItemFileHandle.h"

#include "fskit/Error.h"

#include "xpc/Transaction.h"

#include "concurrency/BlockOn.h"


#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <set>
#include <thread>

namespace ZVFSModule::testing {
namespace {

const std::string kIdentifier = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";

// Waits until the log holds a line; the lines of background tasks come late.
bool eventuallyLogged(oslog::ScopedLogCapture& log, std::string_view category, oslog::Level level,
                      const std::string& message) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // The log is looked at before the clock, so a line that is already there is found at once.
  // Otherwise it is read again every 5 ms until kWait has passed.
  while (!log.contains(category, level, message)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// For messages that end in an error's description: only the fixed start is compared, and the level
// is not looked at. Polls like eventuallyLogged, because the line may be written after the call
// that caused it has returned.
bool loggedStartingWith(oslog::ScopedLogCapture& log, std::string_view category, const std::string& prefix) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : log.messages(category))
      if (line.starts_with(prefix)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class LifecycleTest : public SetupTest {
protected:
  // Builds the file system from the fixture's present limits, so a test changes those first. It
  // returns void because ASSERT_TRUE can only be used in such a function.
  void loadVolume(FusePeer::Script script = {}) {
    peer_.emplace(script);
    host_ = std::make_unique<fskit::InProcessHost>(fileSystem());
    auto outcome = load(*host_, urlResource(kIdentifier), *peer_);
    ASSERT_TRUE(outcome.ok()) << outcome.error->description();
    fsVolume_ = outcome.value();
    volume_ = volume(fsVolume_);
  }
  std::vector<ChannelPeer::ReceivedRequest> requestsAfterSetUp() {
    auto requests = peer_->requests().values();
    // Drops the INIT and STATFS of the set-up. Needs a load that succeeded: with fewer than two
    // requests the start would lie beyond the end.
    return {requests.begin() + 2, requests.end()};
  }

  std::unique_ptr<fskit::InProcessHost> host_;
  std::optional<FusePeer> peer_;
  fskit::FSVolumeRef fsVolume_;
  VolumeRef volume_;
};

TEST_F(LifecycleTest, ActivationMakesTheRootOnceAndCountsEveryLookup) {
  loadVolume();
  auto first = host_->activate(fsVolume_);
  auto second = host_->activate(fsVolume_);
  ASSERT_TRUE(first.ok() && second.ok());
  // Both activations give the same item object, while the store counts a lookup for each of them.
  EXPECT_EQ(first.value(), second.value());
  auto root = std::dynamic_pointer_cast<Item>(first.value());
  ASSERT_TRUE(root);
  // Item identifiers are one above the node numbers on the wire: the synchronize test below finds
  // item 10 as node 9. The root is thus item 2, and its parent is given as 1.
  EXPECT_EQ(root->identifier(), 2u);
  EXPECT_EQ(root->attributes()->parentID(), 1u);
  EXPECT_EQ(volume_->itemStore().lookups(2), 2);
  EXPECT_TRUE(host_->mount(fsVolume_).ok());
  EXPECT_TRUE(host_->unmount(fsVolume_).ok());
  // Activating, mounting and unmounting are settled inside the module; none of them sends the peer
  // a request.
  EXPECT_TRUE(requestsAfterSetUp().empty());
  host_->deactivate(fsVolume_);
}

TEST_F(LifecycleTest, DeactivationSendsDestroyAndClosesTheSocket) {
  loadVolume();
  ASSERT_TRUE(host_->deactivate(fsVolume_).ok());
  auto requests = requestsAfterSetUp();
  // Exactly one request: closing the volume neither flushes nor reads statistics first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_DESTROY);
  EXPECT_EQ(requests[0].header.nodeid, 1u);
  EXPECT_TRUE(peer_->waitForEndOfStream());
  EXPECT_FALSE(volume_->channel());

  // Without a channel: ENXIO, and the statistics keep their last value.
  auto renamed = host_->setVolumeName(fsVolume_, fskit::FSFileName::withString("late"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(*renamed.error, fskit::fs_errorForPOSIXError(ENXIO));
  auto synchronized = host_->synchronize(fsVolume_);
  ASSERT_FALSE(synchronized.ok());
  EXPECT_EQ(*synchronized.error, fskit::fs_errorForPOSIXError(ENXIO));
  // Reading statistics does not fail without a channel. The caller gets the cached object, and
  // only the log line checked next tells that the refresh failed.
  EXPECT_EQ(host_->volumeStatistics(fsVolume_), volume_->cachedVolumeStatistics());
  EXPECT_TRUE(loggedStartingWith(log_, "fsmodule", "Failed to update volume statistics: "));
  // A second deactivation has no channel to close.
  EXPECT_TRUE(host_->deactivate(fsVolume_).ok());
}

TEST_F(LifecycleTest, AnUnansweredDestroyStillClosesTheChannel) {
  // Set before loadVolume, which copies it into the volume's settings. With the fixture's 30
  // seconds the deactivation below would wait that long for an answer that never comes.
  destroyTimeout_ = std::chrono::milliseconds(300);
  FusePeer::Script script;
  script.answerDestroy = false;
  loadVolume(script);
  // The missing answer is no error for the host: deactivation succeeds, the socket is closed all
  // the same, and the time-out shows up only in the log.
  ASSERT_TRUE(host_->deactivate(fsVolume_).ok());
  EXPECT_TRUE(peer_->waitForEndOfStream());
  EXPECT_FALSE(volume_->channel());
  EXPECT_TRUE(loggedStartingWith(log_, "fsmodule", "Failed to close channel: "));
}

TEST_F(LifecycleTest, StatisticsAnswerTheCacheAndRefreshInTheBackground) {
  FusePeer::Script script;
  script.statfs.frsize = 4096;
  script.statfs.bsize = 65536;
  script.statfs.blocks = 10;
  loadVolume(script);
  auto cached = volume_->cachedVolumeStatistics();
  // Answered while the refresh it starts is still unanswered.
  peer_->holdStatistics();
  EXPECT_EQ(host_->volumeStatistics(fsVolume_), cached);
  // The read started one more STATFS, which replaces the cache as a whole once answered.
  peer_->requests().waitFor(3);
  EXPECT_EQ(volume_->cachedVolumeStatistics(), cached);
  peer_->releaseStatistics();
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // The script's numbers are the same for both answers, so the contents cannot show that a refresh
  // took place. What changes is the object: the loop waits until the cache holds another one than
  // at the start.
  while (volume_->cachedVolumeStatistics() == cached && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto refreshed = volume_->cachedVolumeStatistics();
  EXPECT_NE(refreshed, cached);
  // The block size comes from frsize (4096) and the I/O size from bsize (65536); the two differ
  // here so that a mix-up would show.
  EXPECT_EQ(refreshed->blockSize, 4096u);
  EXPECT_EQ(refreshed->ioSize, 65536u);
  EXPECT_EQ(requestsAfterSetUp().at(0).header.opcode, FUSE_STATFS);
  host_->deactivate(fsVolume_);
}

TEST_F(LifecycleTest, RenamingSendsTheNameAndKeepsTheOldOneOnError) {
  loadVolume();
  // Not text: sent byte for byte, with its terminating zero.
  auto name = std::make_shared<fskit::FSFileName>(fskit::Data(std::string_view("Neu\xff", 4)));
  auto renamed = host_->setVolumeName(fsVolume_, name);
  ASSERT_TRUE(renamed.ok()) << renamed.error->description();
  EXPECT_EQ(renamed.value(), name);
  EXPECT_EQ(volume_->name(), name);
  auto request = requestsAfterSetUp().at(0);
  EXPECT_EQ(request.header.opcode, FUSE_SETVOLNAME);
  EXPECT_EQ(request.header.nodeid, 0u);
  EXPECT_EQ(request.body,
            (std::vector<std::byte>{std::byte{'N'}, std::byte{'e'}, std::byte{'u'}, std::byte{0xff}, std::byte{0}}));

  // An empty name is still sent and accepted; its body is the terminating zero alone.
  auto empty = host_->setVolumeName(fsVolume_, fskit::FSFileName::withString(""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(requestsAfterSetUp().at(1).body, std::vector<std::byte>{std::byte{0}});

  peer_->setSetVolumeNameError(-ENOSYS);
  auto before = volume_->name();
  auto refused = host_->setVolumeName(fsVolume_, fskit::FSFileName::withString("refused"));
  ASSERT_FALSE(refused.ok());
  // The peer answers with a negative error number, and the host sees the positive one as a POSIX
  // error. The name changes only after the peer has agreed, so the earlier one is still in place.
  EXPECT_EQ(*refused.error, fskit::fs_errorForPOSIXError(ENOSYS));
  EXPECT_EQ(volume_->name(), before);
  host_->deactivate(fsVolume_);
}

TEST_F(LifecycleTest, SynchronizeFlushesOpenFilesAndDirectoriesThenReadsStatistics) {
  loadVolume();
  struct Entry {
    fskit::FSItemID identifier;
    fskit::FSItemType type;
    std::optional<std::uint64_t> handle;
    bool reclaimed;
  };
  // Only items with an open handle that are not reclaimed and not symlinks get flushed. That
  // leaves 10, 11 and 15: the directory through FSYNCDIR, the file and the block device through
  // FSYNC. Item 12 is a symlink, 13 is reclaimed and 14 has no handle.
  const Entry entries[] = {
      {10, fskit::FSItemType::file, 7, false},
      {11, fskit::FSItemType::directory, 9, false},
      {12, fskit::FSItemType::symlink, 3, false},
      {13, fskit::FSItemType::file, 4, true},
      {14, fskit::FSItemType::file, std::nullopt, false},
      {15, fskit::FSItemType::blockDevice, 5, false},
  };
  for (const auto& entry : entries) {
    auto item = volume_->itemStore().get(entry.identifier, [&](const ItemRef& made) {
      made->attributes()->setType(entry.type);
      if (entry.handle)
        made->setFH(std::make_shared<Item::FileHandle>(fskit::FSVolumeOpenModes{}, *entry.handle, 0, 0));
    });
    if (entry.reclaimed) item->setState(Item::State::reclaimed);
  }
  ASSERT_TRUE(host_->synchronize(fsVolume_).ok());
  auto requests = requestsAfterSetUp();
  // Three flushes and the closing STATFS.
  ASSERT_EQ(requests.size(), 4u);
  // A set, because the order of the flushes among themselves is not promised; only the STATFS has
  // a fixed place, after them. Each entry is opcode, node and handle, so item 10 with handle 7
  // becomes FSYNC, 9, 7.
  std::set<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> flushes;
  for (std::size_t i = 0; i < 3; ++i) {
    auto in = requests[i].record<fuse_fsync_in>();
    EXPECT_EQ(in.fsync_flags, 1u);
    flushes.insert({requests[i].header.opcode, requests[i].header.nodeid, in.fh});
  }
  EXPECT_EQ(flushes, (std::set<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>{
                         {FUSE_FSYNC, 9, 7}, {FUSE_FSYNCDIR, 10, 9}, {FUSE_FSYNC, 14, 5}}));
  EXPECT_EQ(requests[3].header.opcode, FUSE_STATFS);

  // A file system without fsync or fsyncdir has nothing to flush: success,
  // and the closing STATFS.
  peer_->setFsyncError(-ENOSYS);
  ASSERT_TRUE(host_->synchronize(fsVolume_).ok());
  auto after = requestsAfterSetUp();
  // The first round's four requests plus the same four again: ENOSYS on one item does not keep the
  // others from being flushed.
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after.back().header.opcode, FUSE_STATFS);

  // A flush that fails: its error, and no closing STATFS.
  peer_->setFsyncError(-EIO);
  auto failed = host_->synchronize(fsVolume_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*failed.error, fskit::fs_errorForPOSIXError(EIO));
  auto last = requestsAfterSetUp();
  // How many flushes went out before the error ended the round is left open, so the test asks for
  // at least one more than the eight so far and then checks that none of the new ones is a STATFS.
  ASSERT_GT(last.size(), 8u);
  for (std::size_t i = 8; i < last.size(); ++i)
    EXPECT_NE(last[i].header.opcode, FUSE_STATFS);
  host_->deactivate(fsVolume_);
}

// A kernel's fsync of one file flushes that file alone, whatever else is
// open, and passes the file system's ENOSYS on for the kernel to take as done.
TEST_F(LifecycleTest, SynchronizingOneItemFlushesItAlone) {
  loadVolume();
  auto make = [&](fskit::FSItemID identifier, fskit::FSItemType type, std::optional<std::uint64_t> handle) {
    return volume_->itemStore().get(identifier, [&](const ItemRef& made) {
      made->attributes()->setType(type);
      if (handle) made->setFH(std::make_shared<Item::FileHandle>(fskit::FSVolumeOpenModes{}, *handle, 0, 0));
    });
  };
  auto file = make(10, fskit::FSItemType::file, 7);
  auto directory = make(11, fskit::FSItemType::directory, 9);
  auto closed = make(12, fskit::FSItemType::file, std::nullopt);
  // Items 100 to 149 with handles 200 to 249. If one of them were flushed too, the count of one
  // request per case below would be exceeded.
  for (int i = 0; i < 50; ++i) make(100 + i, fskit::FSItemType::file, 200 + i); // unrelated open files

  struct Case {
    ItemRef item;
    bool dataOnly;
    std::int32_t peerError;
    std::optional<std::uint32_t> opcode; // nothing sent when none
    std::uint32_t flags;
    int error;
  };
  // The flag is 1 when only data is to be synchronized and 0 otherwise. A file without a handle
  // has nothing to flush, so it succeeds without a request. Unlike the synchronize of the whole
  // volume, ENOSYS comes back as an error here.
  const Case cases[] = {
      {file, true, 0, FUSE_FSYNC, 1, 0},
      {file, false, 0, FUSE_FSYNC, 0, 0},
      {directory, false, 0, FUSE_FSYNCDIR, 0, 0},
      {file, false, -ENOSYS, FUSE_FSYNC, 0, ENOSYS},
      {file, false, -EIO, FUSE_FSYNC, 0, EIO},
      {closed, false, 0, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item->nodeID());
    peer_->setFsyncError(c.peerError);
    // The peer's record keeps growing over the cases, so each one is judged by the difference.
    std::size_t before = requestsAfterSetUp().size();
    int error = 0;
    try {
      concurrency::blockOn(volume_->synchronize(c.item, c.dataOnly));
    } catch (const fskit::Error& failure) {
      // An error from another domain becomes -1, which no case expects, so it cannot pass for a
      // POSIX code with the same number.
      error = failure.isPOSIX() ? static_cast<int>(failure.code()) : -1;
    }
    EXPECT_EQ(error, c.error);
    auto requests = requestsAfterSetUp();
    ASSERT_EQ(requests.size() - before, c.opcode ? 1u : 0u);
    if (!c.opcode) continue;
    EXPECT_EQ(requests.back().header.opcode, *c.opcode);
    EXPECT_EQ(requests.back().header.nodeid, c.item->nodeID());
    EXPECT_EQ(requests.back().record<fuse_fsync_in>().fh, c.item->fh() ? c.item->fh()->fileDescriptor : 0);
    EXPECT_EQ(requests.back().record<fuse_fsync_in>().fsync_flags, c.flags);
  }
  host_->deactivate(fsVolume_);
}

// A loop device whose first 16 bytes are a volume identifier.
class LoopDevice : public orvelfs::testing::LoopDevice {
public:
  explicit LoopDevice(const ZVXPC::UUID& identifier)
      : orvelfs::testing::LoopDevice({identifier.bytes().begin(), identifier.bytes().end()}) {}
};

TEST_F(SetupTest, ABlockDeviceVolumeAsksTheDaemonToReleaseItsDevice) {
  auto identifier = *ZVXPC::UUID::parse(kIdentifier);
  LoopDevice loop(identifier);
  // Attaching a loop device depends on the rights and the kernel of the machine, so its absence
  // skips the test instead of failing it.
  if (!loop) GTEST_SKIP() << "no loop device could be attached";
  FusePeer peer({});
  fskit::InProcessHost host(fileSystem());
  auto outcome = load(host, fskit::FSBlockDeviceResource::open(loop.path()), peer);
  ASSERT_TRUE(outcome.ok()) << outcome.error->description();
  EXPECT_EQ(outcome.value()->volumeID().uuidString(), kIdentifier);
  EXPECT_EQ(broker_.advertisements().values().at(0).identifier, identifier);

  // Set before the deactivation, so that the one request the daemon gets is refused. The host's
  // deactivation must succeed regardless.
  daemon_.refuseWith(DeactivateDevice::Error::detachingDeviceFailed);
  ASSERT_TRUE(host.deactivate(outcome.value()).ok());
  EXPECT_TRUE(peer.waitForEndOfStream());
  // The release holds a transaction, so a module that exits once none is open has released the device.
  EXPECT_TRUE(xpc::waitForTransactions(kWait));
  EXPECT_EQ(daemon_.deactivated().values(), std::vector<std::string>{loop.name()});
  // The daemon's refusal is only logged.
  EXPECT_TRUE(eventuallyLogged(log_, "app", oslog::Level::error,
                               "Failed to deactivate virtual device " + loop.name() + ": detachingDeviceFailed"));
}

TEST_F(SetupTest, AFailedBlockDeviceLoadLeavesTheDeviceToWhoeverAskedForIt) {
  auto identifier = *ZVXPC::UUID::parse(kIdentifier);
  LoopDevice loop(identifier);
  if (!loop) GTEST_SKIP() << "no loop device could be attached";
  // The mount program died after discovering the volume: no "volume/mount" comes.
  broker_.setMode(BrokerStandIn::Mode::discoverOnly);
  // Has to precede fileSystem(), which copies it; the load then gives up after 300 ms with
  // ETIMEDOUT instead of waiting 30 seconds.
  mountMessageTimeout_ = std::chrono::milliseconds(300);
  FusePeer peer({});
  fskit::InProcessHost host(fileSystem());
  auto outcome = load(host, fskit::FSBlockDeviceResource::open(loop.path()), peer);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->code(), ETIMEDOUT);
  // The mount program releases it, or the daemon once that program has ended: a second
  // release could reach a device that has its number by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(daemon_.deactivated().values().empty());
}

} // namespace
} // namespace ZVFSModule::testing
