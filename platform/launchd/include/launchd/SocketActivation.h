#pragma once

#include <string_view>

namespace launchd {

// A job's side of zvlaunchd's socket activation: the listening sockets from descriptor 3
// on, their count in LISTEN_FDS, the process they are meant for in LISTEN_PID and the
// zvlaunchd that started it in LISTEN_LAUNCHER_PID.
//
// Every launch service takes over what it was handed before its main runs (ServiceOptions
// holds the call), so that no child it starts, whenever that is, inherits a listening
// socket: each handed descriptor becomes close-on-exec and stays open for the listener
// that adopts it. And it ends with its launcher: it asks for SIGTERM at its parent's death
// (the kernel forgets the launcher's request when a set-group-ID program starts), then
// exits at once when its parent is no longer that launcher.
class SocketActivation {
public:
  static constexpr std::string_view kLauncherPidVariable = "LISTEN_LAUNCHER_PID";

  // Does nothing in a process that zvlaunchd did not start.
  static void takeOver();
};

} // namespace launchd
