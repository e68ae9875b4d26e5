#pragma once

#include "ZVFSModule/FileSystem.h"
#include "ZVFSModule/Item.h"
#include "ZVFSModule/Volume.h"

#include "Common/XPCProtocol/MountVolume.h"

#include "ChannelTestSupport/ScriptedPeer.h"

#include "ZVXPC/XPCServer.h"

#include "fskit/InProcessHost.h"

#include "xpc/Environment.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ZVFSModule::testing {

using Peer = ZVChannel::testing::ScriptedPeer;
using Received = Peer::ReceivedRequest;

// The broker and the host's mount program in one: mounts each advertised
// volume through its endpoint with the socket it was given.
class MountingBroker {
public:
  MountingBroker(const std::string& service, const xpc::Environment& environment);
  ~MountingBroker();
  void setSocket(int socket);

private:
  xpc::Environment environment_;
  std::shared_ptr<ZVXPC::XPCServer> server_;
  std::mutex lock_;
  int socket_ = -1;
};

// A volume loaded and activated through the FSKit stand-in's in-process host,
// whose channel ends at `socket` (the file-system side answers there).
class VolumeFixture : public ::testing::Test {
protected:
  VolumeFixture();
  ~VolumeFixture() override;

  // Loads the volume on `socket` (taken over) and activates it.
  void load(int socket);
  void deactivate();

  fskit::InProcessHost& host() { return *host_; }
  const fskit::FSVolumeRef& fsVolume() const { return fsVolume_; }
  Volume& volume() const { return *volume_; }
  const fskit::FSItemRef& root() const { return root_; }

  static fskit::FSFileNameRef name(std::string_view text) { return fskit::FSFileName::withString(text); }
  static ItemRef item(const fskit::FSItemRef& item) { return std::dynamic_pointer_cast<Item>(item); }

  oslog::ScopedLogCapture log_;

private:
  std::filesystem::path directory_;
  xpc::Environment environment_;
  std::optional<MountingBroker> broker_;
  std::unique_ptr<fskit::InProcessHost> host_;
  fskit::FSVolumeRef fsVolume_;
  std::shared_ptr<Volume> volume_;
  fskit::FSItemRef root_;
  bool deactivated_ = false;
};

} // namespace ZVFSModule::testing
