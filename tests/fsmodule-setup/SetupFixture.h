#pragma once

#include "ZVFSModule/FileSystem.h"
#include "ZVFSModule/Volume.h"

#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/DeactivateDevice.h"
#include "Common/XPCProtocol/MountVolume.h"

#include "ChannelTestSupport/ScriptedPeer.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCMessageRouter.h"
#include "ZVXPC/XPCServer.h"

#include "fskit/InProcessHost.h"

#include "xpc/Environment.h"
#include "xpc/PeerVerifier.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ZVFSModule::testing {

using ChannelPeer = ZVChannel::testing::ScriptedPeer;
namespace MountVolume = ZVXPC::XPCProtocol::MountVolume;
namespace AdvertiseVolume = ZVXPC::XPCProtocol::AdvertiseVolume;
namespace DeactivateDevice = ZVXPC::XPCProtocol::DeactivateDevice;

constexpr auto kWait = std::chrono::seconds(20);

// Vouches for every peer as the host application.
class TrustingVerifier final : public xpc::PeerVerifier {
public:
  xpc::PeerVerdict identify(const xpc::PeerProcess&) const override {
    return {"", xpc::CodeIdentity{"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}, ""};
  }
};

class TemporaryDirectory {
public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

// Values that one thread records and another waits for.
template <class T> class Recorded {
public:
  void add(T value) {
    std::lock_guard guard(lock_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // All values once there are at least `count`; fails the test on time-out.
  std::vector<T> waitFor(std::size_t count) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, kWait, [&] { return values_.size() >= count; }))
      ADD_FAILURE() << "waited in vain for " << count << " values";
    return values_;
  }
  std::vector<T> values() const {
    std::lock_guard guard(lock_);
    return values_;
  }

private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// The file-system process's end of a volume's socket: answers INIT, STATFS,
// DESTROY, SETVOLNAME, FSYNC and FSYNCDIR as the script says and records
// every request.
class FusePeer {
public:
  struct Script {
    std::uint32_t major = 7;
    std::uint32_t minor = 40;
    std::uint32_t initFlags = 0;
    fuse_kstatfs statfs{};
    bool answerInit = true;
    bool answerDestroy = true;
    std::int32_t setVolumeNameError = 0;
    std::int32_t fsyncError = 0;
  };

  explicit FusePeer(Script script);
  ~FusePeer();

  // The module's end; once.
  int takeModuleSocket() { return peer_.takeModuleSocket().release(); }
  Recorded<ChannelPeer::ReceivedRequest>& requests() { return requests_; }
  std::vector<std::uint32_t> opcodes() const;
  // Stops answering and waits until the module closed its end.
  bool waitForEndOfStream();
  void setSetVolumeNameError(std::int32_t error) { setVolumeNameError_ = error; }
  void setFsyncError(std::int32_t error) { fsyncError_ = error; }
  // STATFS requests wait unanswered while held (a refresh still on its way).
  void holdStatistics();
  void releaseStatistics();

private:
  void answer(ChannelPeer& peer, const ChannelPeer::ReceivedRequest& request);

  Script script_;
  std::atomic<std::int32_t> setVolumeNameError_;
  std::atomic<std::int32_t> fsyncError_;
  std::mutex holdLock_;
  std::condition_variable holdChanged_;
  bool statisticsHeld_ = false;
  ChannelPeer peer_;
  Recorded<ChannelPeer::ReceivedRequest> requests_;
};

// The broker and the host's mount program in one: takes each advertisement
// and, as the script says, mounts the volume through its endpoint before
// answering, answers without mounting, or refuses it.
class BrokerStandIn {
public:
  enum class Mode { mount, discoverOnly, refuse };
  struct Advertisement {
    ZVXPC::UUID identifier;
    xpc::Object endpoint;
  };

  BrokerStandIn(const std::string& service, const xpc::Environment& environment);
  ~BrokerStandIn();

  void setMode(Mode mode) { mode_ = mode; }
  // The socket end and options the next mount sends.
  void setMount(int socket, MountVolume::MountOptions options);

  Recorded<Advertisement>& advertisements() { return advertisements_; }

private:
  xpc::Environment environment_;
  std::shared_ptr<ZVXPC::XPCServer> server_;
  std::atomic<Mode> mode_{Mode::mount};
  std::mutex lock_;
  int socket_ = -1;
  MountVolume::MountOptions options_;
  Recorded<Advertisement> advertisements_;
};

// The daemon: records each "device/deactivate" and answers as told.
class DaemonStandIn {
public:
  DaemonStandIn(const std::string& service, const xpc::Environment& environment);
  ~DaemonStandIn();

  void refuseWith(std::optional<DeactivateDevice::Error> error) { error_ = error; }
  Recorded<std::string>& deactivated() { return deactivated_; }

private:
  std::shared_ptr<ZVXPC::XPCServer> server_;
  std::optional<DeactivateDevice::Error> error_;
  Recorded<std::string> deactivated_;
};

// A private world for a volume: Mach services in a temporary directory, a
// broker and a daemon stand-in, a file system whose volumes use them.
class SetupTest : public ::testing::Test {
protected:
  SetupTest();

  FileSystem::Settings settings(FileSystem::Build build = FileSystem::Build::module) const;
  std::shared_ptr<FileSystem> fileSystem(FileSystem::Build build = FileSystem::Build::module) const {
    return std::make_shared<FileSystem>(settings(build));
  }
  // A URL resource naming the volume identifier.
  static std::shared_ptr<fskit::FSGenericURLResource> urlResource(const std::string& host);
  // Loads `resource` with `fileSystem` while the broker mounts `peer`'s socket.
  fskit::Outcome<fskit::FSVolumeRef> load(fskit::InProcessHost& host, fskit::FSResourceRef resource, FusePeer& peer,
                                          std::optional<std::string> volumeName = std::nullopt);
  static VolumeRef volume(const fskit::FSVolumeRef& volume) { return std::dynamic_pointer_cast<Volume>(volume); }

  oslog::ScopedLogCapture log_;
  TemporaryDirectory directory_;
  xpc::Environment environment_;
  std::chrono::nanoseconds mountMessageTimeout_ = std::chrono::seconds(30);
  std::chrono::nanoseconds replyTimeout_ = VolumeSettings{}.replyTimeout;
  std::chrono::nanoseconds destroyTimeout_ = std::chrono::seconds(30);
  BrokerStandIn broker_;
  DaemonStandIn daemon_;
};

} // namespace ZVFSModule::testing
