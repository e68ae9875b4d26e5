/*
 * Checks which resources the file system accepts for each build and system version, and how its
 * errors are translated for FSKit. The setup tests build a FileSystem from the fixture's settings,
 * drive it through an in-process host, and look at the results, the captured log and the broker's
 * advertisements. The bridge test needs no host: it passes exceptions straight to toFSKitError and
 * compares domain and code.
 */
#include "SetupFixture.h"

#include "ZVFSModule/FSKitBridge.h"
#include "ZVFSModule/VolumeError.h"

#include "ZVChannel/ChannelError.h"

#include "fskit/FSErrorCode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace ZVFSModule::testing {
namespace {

// Neither a URL nor a block device, so it stands for a kind of resource that must be refused
// everywhere.
class OtherResource final : public fskit::FSResource {};

// A block device that must not be read: probing never opens or reads.
class UnreadableDevice final : public fskit::FSBlockDeviceResource {
public:
  UnreadableDevice() : FSBlockDeviceResource("unread0", 512, 1, 512) {}
  std::size_t read(void*, std::int64_t, std::size_t) override {
    // Records the failure without returning, since fatal assertions can't be used in a function
    // that returns a value.
    ADD_FAILURE() << "the probe read the device";
    return 0;
  }
};

TEST_F(SetupTest, ProbeAcceptsWhatEachBuildLoadsOnEachSystem) {
  auto url = urlResource("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  auto device = std::make_shared<UnreadableDevice>();
  auto other = std::make_shared<OtherResource>();
  struct Case {
    FileSystem::Build build;
    SystemVersion system;
    fskit::FSResourceRef resource;
    bool usable;
  };
  // Only the URL depends on build and system: the local build refuses it on 15.4 and accepts it on
  // 26.0. These rows don't pin down where in between the change happens.
  const Case cases[] = {
      {FileSystem::Build::module, {26, 0, 0}, url, true},    {FileSystem::Build::module, {26, 0, 0}, device, true},
      {FileSystem::Build::module, {26, 0, 0}, other, false}, {FileSystem::Build::local, {15, 4, 0}, url, false},
      {FileSystem::Build::local, {15, 4, 0}, device, true},  {FileSystem::Build::local, {26, 0, 0}, url, true},
      {FileSystem::Build::local, {26, 1, 0}, other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.build == FileSystem::Build::local ? "local " : "module ") << c.system.major
                                      << "." << c.system.minor);
    // The new variable hides the fixture method of the same name, hence this->. Each case gets its
    // own settings and file system, so nothing carries over.
    auto settings = this->settings(c.build);
    settings.runningSystem = c.system;
    fskit::InProcessHost host(std::make_shared<FileSystem>(settings));
    auto probed = host.probe(c.resource);
    if (c.usable) {
      ASSERT_TRUE(probed.ok());
      EXPECT_EQ(probed.value(), fskit::FSProbeResult::usable("Zelvoxa Volume", FileSystem::containerIdentifier()));
      // The literal catches a change to containerIdentifier itself, which the comparison above
      // would follow without failing.
      EXPECT_EQ(probed.value().containerID()->uuidString(), "00000000-0000-0000-007A-656C766F7861");
    } else {
      // Fatal, because the error is dereferenced next.
      ASSERT_FALSE(probed.ok());
      EXPECT_EQ(*probed.error, fskit::makeFSError(fskit::FSErrorCode::resourceUnrecognized));
    }
  }
}

TEST_F(SetupTest, TheLocalBuildRefusesALoadWithFSKitsOwnError) {
  auto settings = this->settings(FileSystem::Build::local);
  // The same build and system for which the probe test expects a URL to be refused.
  settings.runningSystem = {15, 4, 0};
  fskit::InProcessHost host(std::make_shared<FileSystem>(settings));
  auto loaded = host.load(urlResource("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(*loaded.error, fskit::makeFSError(fskit::FSErrorCode::resourceUnrecognized));
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::error, "Unsupported resource type"));
  // The refusal must come before any side effect: nothing was advertised to the broker and the
  // host received no container status.
  EXPECT_TRUE(broker_.advertisements().values().empty());
  EXPECT_TRUE(host.containerStatuses().empty());
}

TEST_F(SetupTest, UnloadAlwaysSucceedsAndFinishingIsLogged) {
  fskit::InProcessHost host(fileSystem());
  // This resource was never loaded, yet unloading it still has to succeed.
  EXPECT_TRUE(host.unload(std::make_shared<OtherResource>()).ok());
  host.finishLoading();
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::info, "File system did finish loading"));
}

TEST(FSKitBridgeTest, ErrorsReachFSKitInTheirDomainWithTheirCaseNumber) {
  // The generic parameter keeps the concrete type of each error, so the bridge sees the same type
  // as if it had been thrown.
  auto bridged = [](auto error) { return toFSKitError(std::make_exception_ptr(error)); };
  const std::string posix(fskit::Error::posixDomain);

  // Errors that are already FSKit's pass through unchanged.
  EXPECT_EQ(bridged(fskit::fs_errorForPOSIXError(ENXIO)), fskit::fs_errorForPOSIXError(ENXIO));
  EXPECT_EQ(bridged(fskit::makeFSError(fskit::FSErrorCode::resourceUnrecognized)).code(), 4501);
  // Codes of the generic category are errno values, so ENOENT keeps its number and only gains the
  // POSIX domain.
  auto reply = bridged(std::system_error(ENOENT, std::generic_category()));
  EXPECT_EQ(reply.domain(), posix);
  EXPECT_EQ(reply.code(), ENOENT);

  struct Case {
    fskit::Error error;
    const char* domain;
    std::int64_t code;
  };
  // The errors are bridged while the table is built, so the loop only compares. The codes are the
  // numbers of the enum cases, for example 2 for advertiseFailed, so reordering an enum would
  // break these expectations.
  const Case cases[] = {
      {bridged(VolumeError::unsupportedBinaryInterface({7, 18})), "ZVFSModule.Volume.VError", 0},
      {bridged(VolumeError(VolumeError::Code::advertiseFailed)), "ZVFSModule.Volume.VError", 2},
      {bridged(VolumeError(VolumeError::Code::resourceTypeUnsupported)), "ZVFSModule.Volume.VError", 3},
      {bridged(ZVChannel::ChannelError(ZVChannel::ChannelError::Code::closed)), "ZVChannel.Channel.Error", 1},
      {bridged(ZVXPC::XPCClient::ConnectionError::invalidConnection), "ZVXPC.XPCClient.ConnectionError", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.description());
    EXPECT_EQ(c.error.domain(), c.domain);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

} // namespace
} // namespace ZVFSModule::testing
