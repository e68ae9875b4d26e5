#pragma once

#include "launchd/JobDirectory.h"
#include "launchd/JobDefinition.h"

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace launchd {

// zvlaunchd's core: listens on the Mach-service socket of every registered job and starts
// the job when its first client connects, handing the listening sockets over by the
// socket-activation convention (descriptors from 3 on, LISTEN_FDS, LISTEN_PID,
// LISTEN_FDNAMES). While a job runs, it accepts its clients itself; once it exits, the
// launcher watches its sockets again. Jobs are read again when the job directory changes
// or on SIGHUP; a running job whose list or program was replaced is asked to end (SIGTERM),
// so that its next client starts the new one. Single-threaded: it forks its jobs.
class Launcher {
public:
  struct Options {
    std::filesystem::path jobDirectory = JobDirectory::kDefaultPath;
    std::filesystem::path machServiceDirectory = "/run/orvelfs/mach";
    // A job that exits is started again no sooner than this after its previous start.
    std::chrono::milliseconds throttleInterval = std::chrono::seconds(10);
    // How long stopping waits for a job to end after SIGTERM before it kills it.
    std::chrono::milliseconds exitTimeout = std::chrono::seconds(5);
  };

  explicit Launcher(Options options);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Serves until SIGTERM or SIGINT, then stops the running jobs and removes the sockets
  // it made. Blocks those signals and SIGHUP in the calling thread. Throws
  // std::system_error when the service directory cannot be used.
  void run();

private:
  using Clock = std::chrono::steady_clock;

  struct Socket {
    std::string name;
    support::UniqueFd fd;
    // The file it was bound to, so that only our own is removed.
    dev_t device = 0;
    ino_t inode = 0;
  };
  struct Job {
    JobDefinition definition;
    std::vector<Socket> sockets;
    pid_t pid = -1;
    support::UniqueFd pidfd;
    Clock::time_point lastStart{};
    // The program file the running instance was started from; a new one replaces it.
    dev_t programDevice = 0;
    ino_t programInode = 0;
    bool removed = false; // no longer registered: dropped once it has exited
  };

  void prepareServiceDirectory();
  void reload();
  void bindSockets(Job& job);
  support::UniqueFd bindSocket(const std::string& name);
  void releaseSocket(Socket& socket);
  void start(Job& job);
  void reap(Job& job);
  void stopAll();

  Options options_;
  std::map<std::string, Job> jobs_;
  support::UniqueFd inotify_;
  support::UniqueFd signals_;
  support::UniqueFd devNull_;
};

} // namespace launchd
