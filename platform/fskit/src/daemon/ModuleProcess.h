#pragma once

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fskit {

// A module process fskitd started for one mount: it hears the module's status
// word on a pipe (descriptor 3 of the module) and reaps it through a pidfd.
class ModuleProcess {
public:
  // What the wait for the status word ended with.
  struct Status {
    enum class Kind { reported, ended, timedOut } kind;
    std::int32_t value = 0;      // reported: 0 mounted, else an error number
    std::uint64_t mountId = 0;   // reported 0: the id of the mount made
  };

  // Executes `arguments` (the executable first; no shell) with the write end
  // of the status pipe as descriptor 3 and `inherited` as 4, 5, ... (the
  // caller keeps its own). Throws std::system_error.
  static std::unique_ptr<ModuleProcess> start(const std::vector<std::string>& arguments,
                                              const std::vector<int>& inherited = {});

  // Kills and reaps a process that is still there.
  ~ModuleProcess();
  ModuleProcess(const ModuleProcess&) = delete;
  ModuleProcess& operator=(const ModuleProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Waits at most `limit` for the status word, and after a 0 for the mount
  // id that follows it. Never throws.
  Status awaitStatus(std::chrono::milliseconds limit);
  void kill();
  // Asks the module to end its mount and exit.
  void terminate();
  // Waits at most `limit` for the process to end, without reaping it.
  bool awaitExit(std::chrono::milliseconds limit);
  // Blocks until the process ended and reaps it; how it ended, for the log.
  std::string wait();
  // Once reaped: whether a signal ended it (it was killed or crashed) rather than its own exit.
  bool endedBySignal() const noexcept { return endedBySignal_; }

private:
  ModuleProcess(pid_t pid, support::UniqueFd pidfd, support::UniqueFd status)
      : pid_(pid), pidfd_(std::move(pidfd)), status_(std::move(status)) {}

  enum class Read { whole, closed, timedOut };
  // Reads `size` bytes of the status pipe, unless it closes or the deadline passes first.
  Read readWhole(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline);

  pid_t pid_;
  support::UniqueFd pidfd_;
  support::UniqueFd status_;
  bool reaped_ = false;
  bool endedBySignal_ = false;
};

} // namespace fskit
