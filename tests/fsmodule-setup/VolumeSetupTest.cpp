#include "SetupFixture.h"

#include "ZVFSModule/VolumeError.h"

#include "fskit/Error.h"

#include "concurrency/BlockOn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

namespace ZVFSModule::testing {
namespace {

const std::string kIdentifier = "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

std::string lowercase(std::string text) {
  // Takes each character as unsigned char, because tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The values all differ, so a field copied into the wrong place shows up in the comparison.
fuse_kstatfs statistics() {
  fuse_kstatfs st{};
  st.blocks = 1000;
  st.bfree = 600;
  st.bavail = 500;
  st.files = 80;
  st.ffree = 30;
  st.bsize = 4096;
  st.namelen = 255;
  st.frsize = 512;
  return st;
}

TEST_F(SetupTest, LoadsAURLResourceThroughTheBrokerAndTheMountProgram) {
  FusePeer::Script script;
  script.initFlags = INIT_EXTENDED_ACCESS | INIT_CASE_INSENSITIVE | INIT_VOLUME_RENAME;
  script.statfs = statistics();
  FusePeer peer(script);
  fskit::InProcessHost host(fileSystem());

  // The host in lower case names the same volume as the canonical text.
  auto outcome = load(host, urlResource(lowercase(kIdentifier)), peer, "Test Volume");
  ASSERT_TRUE(outcome.ok()) << outcome.error->description();
  VolumeRef loaded = volume(outcome.value());
  ASSERT_TRUE(loaded);

  auto advertisements = broker_.advertisements().values();
  // One load advertises the volume exactly once, under the canonical upper-case identifier even
  // though the URL had it in lower case.
  ASSERT_EQ(advertisements.size(), 1u);
  EXPECT_EQ(advertisements[0].identifier.uuidString(), kIdentifier);
  EXPECT_EQ(loaded->volumeID().uuidString(), kIdentifier);
  EXPECT_EQ(loaded->name()->string(), "Test Volume");

  auto requests = peer.requests().values();
  // A load ends after these two exchanges; the later tests of a running volume count from here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_INIT);
  EXPECT_EQ(requests[0].header.nodeid, 0u);
  EXPECT_EQ(requests[0].header.uid + requests[0].header.gid + requests[0].header.pid, 0u);
  // Stops the test on a wrong size, since the next line reads the body as a fuse_init_in.
  ASSERT_EQ(requests[0].body.size(), sizeof(fuse_init_in));
  auto init = requests[0].record<fuse_init_in>();
  EXPECT_EQ(init.major, 7u);
  // The module names 7.19 although the peer answers with 7.40; the cases below show 7.19 accepted
  // as an answer and 7.18 refused.
  EXPECT_EQ(init.minor, 19u);
  EXPECT_EQ(init.max_readahead, 16777216u);
  EXPECT_EQ(init.flags, 0x67800000u);
  EXPECT_EQ(requests[1].header.opcode, FUSE_STATFS);
  EXPECT_EQ(requests[1].header.nodeid, 1u);
  EXPECT_NE(requests[1].header.unique, requests[0].header.unique);

  EXPECT_FALSE(loaded->isExtendedAccessInhibited());
  EXPECT_FALSE(loaded->isVolumeRenameInhibited());
  EXPECT_EQ(loaded->supportedVolumeCapabilities().caseFormat, fskit::FSVolumeCaseFormat::insensitiveCasePreserving);

  // Block size is frsize, I/O size bsize.
  auto stats = loaded->cachedVolumeStatistics();
  EXPECT_EQ(stats->fileSystemTypeName(), "orvelfs");
  EXPECT_EQ(stats->blockSize, 512u);
  EXPECT_EQ(stats->ioSize, 4096u);
  EXPECT_EQ(stats->totalBlocks, 1000u);
  EXPECT_EQ(stats->availableBlocks, 500u);
  EXPECT_EQ(stats->freeBlocks, 600u);
  EXPECT_EQ(stats->totalFiles, 80u);
  EXPECT_EQ(stats->freeFiles, 30u);

  // A successful load leaves the container ready, whereas the failed ones further down leave no
  // status at all.
  auto statuses = host.containerStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state(), fskit::FSContainerState::ready);

  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::info, "Create volume with identifier " + kIdentifier));
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::info, "Creating channel"));
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::info, "Volume " + kIdentifier + " has been discovered"));
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::info, "Update volume statisitics"));
  host.deactivate(outcome.value());
}

TEST_F(SetupTest, InitReplyFlagsLiftOnlyTheirOwnInhibitions) {
  struct Case {
    std::uint32_t major, minor, flags;
    bool extendedAccess, rename;
    fskit::FSVolumeCaseFormat caseFormat;
    std::optional<std::string> volumeName;
    std::string expectedName;
  };
  // Bits that must change nothing: the case using them expects the same restrictions as the one
  // with no flags.
  const std::uint32_t others = (1u << 24) | (1u << 25) | (1u << 26) | (1u << 27) | (1u << 31) | (1u << 3);
  // Besides the flags, the cases cover the version and the name. 7.19 is enough and so is 8.0,
  // whose minor number is below 19, so the minor cannot be judged by itself. No name in the mount
  // options gives the default, while an empty one is kept as empty.
  const Case cases[] = {
      {7, 19, 0, false, false, fskit::FSVolumeCaseFormat::sensitive, std::nullopt, "Zelvoxa Volume"},
      {7, 40, others, false, false, fskit::FSVolumeCaseFormat::sensitive, std::string(), ""},
      {8, 0, INIT_EXTENDED_ACCESS, true, false, fskit::FSVolumeCaseFormat::sensitive, std::nullopt, "Zelvoxa Volume"},
      {7, 40, INIT_CASE_INSENSITIVE | INIT_VOLUME_RENAME, false, true,
       fskit::FSVolumeCaseFormat::insensitiveCasePreserving, std::string("x"), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor << " flags 0x" << std::hex << c.flags);
    FusePeer::Script script;
    script.major = c.major;
    script.minor = c.minor;
    script.initFlags = c.flags;
    FusePeer peer(script);
    fskit::InProcessHost host(fileSystem());
    auto outcome = load(host, urlResource(kIdentifier), peer, c.volumeName);
    ASSERT_TRUE(outcome.ok()) << outcome.error->description();
    VolumeRef loaded = volume(outcome.value());
    EXPECT_EQ(!loaded->isExtendedAccessInhibited(), c.extendedAccess);
    EXPECT_EQ(!loaded->isVolumeRenameInhibited(), c.rename);
    EXPECT_EQ(loaded->supportedVolumeCapabilities().caseFormat, c.caseFormat);
    EXPECT_EQ(loaded->name()->string(), c.expectedName);
    // All cases use the same identifier, so each volume is gone before the next one is loaded.
    host.deactivate(outcome.value());
  }
}

// A resource of neither kind the module knows.
class OtherResource final : public fskit::FSResource {};

TEST_F(SetupTest, FailedSetUpsReportTheirErrorAndLeaveTheContainerAlone) {
  struct Case {
    const char* name;
    std::function<void(FusePeer::Script&)> script;
    BrokerStandIn::Mode mode;
    std::function<fskit::FSResourceRef()> resource;
    std::string domain;
    std::int64_t code;
    bool advertised;
    bool peerClosed;          // the set-up opened a channel and closed it again
    bool shortLimits = false; // cases that wait for what never comes
  };
  const std::string posix(fskit::Error::posixDomain);
  const std::string vError = "ZVFSModule.Volume.VError";
  auto url = [] { return urlResource(kIdentifier); };
  // The cases fail at successive points. A bad host name or an unknown resource ends the load
  // before anything is advertised; a refusal or a missing mount message ends it before there is a
  // channel; an old version or a silent peer ends it with a channel that has to be closed again.
  const Case cases[] = {
      {"INIT 7.18", [](FusePeer::Script& s) { s.minor = 18; }, BrokerStandIn::Mode::mount, url, vError, 0, true, true},
      {"host is no UUID", [](FusePeer::Script&) {}, BrokerStandIn::Mode::mount, [] { return urlResource("volume"); },
       posix, EINVAL, false, false},
      {"broker refuses", [](FusePeer::Script&) {}, BrokerStandIn::Mode::refuse, url, vError, 2, true, false},
      {"unsupported resource", [](FusePeer::Script&) {}, BrokerStandIn::Mode::mount,
       [] { return std::make_shared<OtherResource>(); }, vError, 3, false, false},
      {"no volume/mount", [](FusePeer::Script&) {}, BrokerStandIn::Mode::discoverOnly, url, posix, ETIMEDOUT, true,
       false, true},
      {"INIT unanswered within a limit given", [](FusePeer::Script& s) { s.answerInit = false; },
       BrokerStandIn::Mode::mount, url, posix, ETIMEDOUT, true, true, true},
  };
  // A running total, because the broker is shared by the cases and its record is never emptied.
  // After each case it stands at 1, 1, 2, 2, 3 and 4.
  std::size_t advertisements = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FusePeer::Script script;
    c.script(script);
    FusePeer peer(script);
    broker_.setMode(c.mode);
    // Both limits are set anew for each case, so that short ones do not carry over, and before
    // fileSystem() copies them. The cases that succeed in getting an answer keep the long ones and
    // so cannot time out on a slow machine.
    mountMessageTimeout_ = c.shortLimits ? std::chrono::milliseconds(300) : std::chrono::seconds(30);
    replyTimeout_ = c.shortLimits ? std::chrono::milliseconds(300) : VolumeSettings{}.replyTimeout;
    fskit::InProcessHost host(fileSystem());
    auto outcome = load(host, c.resource(), peer);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->domain(), c.domain);
    EXPECT_EQ(outcome.error->code(), c.code);
    EXPECT_TRUE(host.containerStatuses().empty());
    if (c.advertised) ++advertisements;
    EXPECT_EQ(broker_.advertisements().values().size(), advertisements);
    // In the other cases the socket never left the broker, which still holds it open, so waiting
    // for the end of the stream would be in vain.
    if (c.peerClosed) {
      EXPECT_TRUE(peer.waitForEndOfStream());
    }
  }
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::error, "Unsupported resource type"));
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::error, "Volume " + kIdentifier + " has not been discovered"));
}

TEST_F(SetupTest, ASecondMountMessageIsRefusedAndItsSocketClosed) {
  FusePeer peer({});
  fskit::InProcessHost host(fileSystem());
  auto outcome = load(host, urlResource(kIdentifier), peer);
  ASSERT_TRUE(outcome.ok()) << outcome.error->description();

  ChannelPeer second;
  auto endpoint = broker_.advertisements().values().at(0).endpoint;
  auto client = ZVXPC::XPCClient::anonymous(endpoint, environment_);
  // The socket's ownership moves into the message, so the test itself keeps only the peer's end
  // and can watch for the other one being closed.
  MountVolume::Message message{{}, {ZVXPC::FileDescriptor(second.takeModuleSocket().release())}};
  bool refused = false;
  // Two outcomes count as a refusal: an answer with unsupportedChannel, or a connection that fails
  // because the endpoint no longer listens. Which one comes depends on timing, but the second
  // socket must be closed in both.
  try {
    auto result = concurrency::blockOn(client->send(MountVolume::path, std::move(message)));
    refused = result.isFailure() && result.error() == MountVolume::Error::unsupportedChannel;
  } catch (ZVXPC::XPCClient::ConnectionError) {
    refused = true; // the listener was withdrawn already
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(second.waitForEndOfStream());

  // The volume carries on with its first socket.
  auto renamed = host.setVolumeName(outcome.value(), fskit::FSFileName::withString("still here"));
  EXPECT_TRUE(renamed.ok());
  host.deactivate(outcome.value());
}

// A device whose reads come from memory, at most `chunk` bytes at a time.
class MemoryDevice final : public fskit::FSBlockDeviceResource {
public:
  // Only the physical block size varies; the other properties given to the base class are fixed.
  MemoryDevice(std::uint64_t physicalBlockSize, std::vector<std::uint8_t> contents, std::size_t chunk)
      : FSBlockDeviceResource("memory0", 512, 8, physicalBlockSize), contents_(std::move(contents)), chunk_(chunk) {}

  std::size_t read(void* into, std::int64_t offset, std::size_t length) override {
    auto start = static_cast<std::size_t>(offset);
    // Also keeps the subtraction below from wrapping around. A negative offset turns into a huge
    // number in the cast and ends here as well, as a read past the end.
    if (start >= contents_.size()) return 0;
    // May return less than was asked for, as a real read can: with a chunk of 100, a request for
    // 512 bytes gives 100, and the caller has to come back for the rest.
    std::size_t count = std::min({length, chunk_, contents_.size() - start});
    std::memcpy(into, contents_.data() + start, count);
    bytesRead += count;
    ++reads;
    return count;
  }

  std::size_t bytesRead = 0;
  std::size_t reads = 0;

private:
  std::vector<std::uint8_t> contents_;
  std::size_t chunk_;
};

TEST(VolumeIdentifierTest, ReadsOnePhysicalBlockWithinBounds) {
  std::vector<std::uint8_t> contents(1 << 20);
  // Neighbouring bytes differ (1, 8, 15 and so on), so an identifier taken from a slightly wrong
  // offset would not match.
  for (std::size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ZVXPC::UUID::Bytes expected{};
  std::copy_n(contents.begin(), 16, expected.begin());
  struct Case {
    std::uint64_t physicalBlockSize;
    std::size_t chunk;
    std::size_t bytes;
  };
  // One physical block is read, but at least the 16 bytes of an identifier and at most 65536. A
  // block of 512 in chunks of 100 takes six reads or more and still adds up to 512; sizes 4 and 0
  // are raised to 16, and 2^40 is cut to 65536.
  const Case cases[] = {{512, 100, 512}, {4, 4096, 16}, {0, 4096, 16}, {std::uint64_t{1} << 40, 1 << 20, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.physicalBlockSize);
    MemoryDevice device(c.physicalBlockSize, contents, c.chunk);
    EXPECT_EQ(Volume::identifier(device), ZVXPC::UUID(expected));
    EXPECT_EQ(device.bytesRead, c.bytes);
  }
  // A device that ends before the identifier is complete.
  MemoryDevice shortDevice(512, std::vector<std::uint8_t>(10, 1), 4096);
  try {
    Volume::identifier(shortDevice);
    ADD_FAILURE() << "a 10-byte device gave an identifier";
  } catch (const fskit::Error& error) {
    EXPECT_EQ(error.code(), EIO);
  }
}

} // namespace
} // namespace ZVFSModule::testing
