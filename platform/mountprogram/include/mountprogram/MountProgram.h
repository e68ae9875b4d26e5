#pragma once

#include "mountprogram/FSKitClient.h"
#include "mountprogram/FailureText.h"
#include "mountprogram/MountCommand.h"
#include "mountprogram/MountEnvironment.h"

#include "Common/XPCProtocol/DiscoverVolume.h"
#include "ZVXPC/UUID.h"

#include "support/UniqueFd.h"
#include "xpc/Environment.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mountprogram {

// The host application's side of a mount: a mount point and a device from the daemon, the
// FSKit daemon mounting the device with the module, the volume found through the broker
// and handed one end of a new stream socket, the other end handed to the FUSE library, and
// last the outcome. A failure undoes what was done.
class MountProgram {
public:
  struct Timeouts {
    // Each request to the daemon, the broker and the volume.
    std::chrono::milliseconds request = std::chrono::seconds(30);
    // The FSKit daemon's answer to a mount, which comes once the module has loaded the
    // volume (the library answers INIT only after it holds its end). None: as long as the
    // daemon takes, which bounds the set-up by its own --mount-timeout and answers a
    // failure only once the module has ended, so the device is never released while a
    // module may still be setting up.
    std::optional<std::chrono::milliseconds> mount;
  };

  static constexpr const char* kFileSystemType = "orvelfs";

  MountProgram(MountEnvironment environment, xpc::Environment services)
      : MountProgram(std::move(environment), std::move(services), Timeouts()) {}
  MountProgram(MountEnvironment environment, xpc::Environment services, Timeouts timeouts);

  // Mounts for the user whose real ids are `user`/`group`. `library` is the FUSE library's
  // end of the hand-over socket: it receives the channel, then the status word. Returns
  // that status: 0 once mounted, else an error number. When the mount fails before the
  // channel went out, the library gets the status word without a descriptor, which it
  // takes as a failed mount.
  int run(const MountCommand& command, int library, uid_t user, gid_t group);

  // The user gave up on the mount (`signal`, from any thread): a channel already handed
  // out is shut down, so the volume's set-up fails at once however long the file system
  // takes, and run() undoes what was done and fails.
  void interrupt(int signal);

private:
  // What has been done so far, for undoing it.
  struct Progress {
    std::filesystem::path mountPoint;
    std::optional<std::string> device; // BSD name
    std::unique_ptr<FSKitClient::PendingReply> mounting;
    bool channelSent = false;
  };

  void mount(const MountCommand& command, int library, uid_t user, gid_t group, Progress& progress);
  // The broker's answer for the volume, or the FSKit daemon's refusal as soon as it comes.
  ZVXPC::XPCProtocol::DiscoverVolume::Reply discover(const ZVXPC::UUID& identifier, const std::string& resource,
                                                     const std::filesystem::path& mountPoint,
                                                     FSKitClient::PendingReply& mounting);
  void undo(Progress& progress);
  void log(const std::string& line) const;
  int interruptedBy();
  void throwIfInterrupted();

  MountEnvironment environment_;
  xpc::Environment services_;
  Timeouts timeouts_;
  FSKitClient fskit_;
  FailureText failureText_;
  bool quiet_ = false;

  std::mutex interruptLock_;
  int interruptedBy_ = 0;
  // Our descriptor of the channel handed to the library, until the mount is settled.
  support::UniqueFd handedChannel_;
};

} // namespace mountprogram
