#pragma once

#include "xpc/Environment.h"

#include <chrono>
#include <string>

namespace ZVFSModule {

// Where a volume finds its peers and how long its set-up and tear-down wait for
// them. The defaults are the system's; tests hand their own roots and limits.
struct VolumeSettings {
  // Mach services and peer judgement of the volume's listener and clients.
  xpc::Environment environment = xpc::Environment::current();
  std::string brokerService = "K9WQ2ZR7HD.zvbroker.xpc";
  std::string daemonService = "K9WQ2ZR7HD.zvdaemon.xpc";
  // How long the broker and the daemon may take to answer (continuous clock).
  std::chrono::nanoseconds advertiseDeadline = std::chrono::seconds(10);
  std::chrono::nanoseconds deactivateDeviceDeadline = std::chrono::seconds(10);
  // Bounds on the peers of a set-up and a deactivation, so a mount program or
  // file-system process that died cannot hold FSKit's load or unmount for ever.
  std::chrono::nanoseconds mountMessageTimeout = std::chrono::seconds(30);
  // INIT and the first STATFS: zero waits as long as the file-system process
  // keeps its connection, so a slow one mounts; its end fails the set-up, and
  // the FSKit daemon bounds a mount as a whole.
  std::chrono::nanoseconds replyTimeout = std::chrono::nanoseconds::zero();
  std::chrono::nanoseconds destroyTimeout = std::chrono::seconds(30);
};

} // namespace ZVFSModule
