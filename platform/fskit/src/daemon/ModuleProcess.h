#pragma once

#include "fskit/kernel/MountFailureCause.h"
#include "support/UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fskit {

// A module process fskitd started for one mount: it hears the module's status
// word on a pipe (descriptor 3 of the module) and reaps it through a pidfd.
// Nothing here blocks: the ModuleSupervisor waits for both descriptors.
class ModuleProcess {
public:
  // What the module's set-up ended with.
  struct Status {
    enum class Kind { reported, ended, timedOut } kind;
    std::int32_t value = 0;    // reported: 0 mounted, else an error number
    std::uint64_t mountId = 0; // reported 0: the mount table's id of the mount made
    kernel::MountFailureCause cause = kernel::MountFailureCause::unknown; // reported failure: what it is about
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
  int pidfd() const noexcept { return pidfd_.get(); }
  // The status pipe, non-blocking; -1 once the status was taken.
  int statusFd() const noexcept { return status_.get(); }
  // Reads what the status pipe holds now: the status once it is whole or the
  // pipe closed (ended), nothing while more is to come.
  std::optional<Status> readStatus();
  void kill();
  // Asks the module to end its mount and exit.
  void terminate();
  // Reaps the process once its pidfd is readable; how it ended, for the log.
  std::string wait();
  // Once reaped: whether a signal ended it (it was killed or crashed) rather than its own exit.
  bool endedBySignal() const noexcept { return endedBySignal_; }
  bool reaped() const noexcept { return reaped_; }

private:
  ModuleProcess(pid_t pid, support::UniqueFd pidfd, support::UniqueFd status)
      : pid_(pid), pidfd_(std::move(pidfd)), status_(std::move(status)) {}

  pid_t pid_;
  support::UniqueFd pidfd_;
  support::UniqueFd status_;
  char received_[sizeof(std::int32_t) + sizeof(std::uint64_t)] = {};
  std::size_t receivedSize_ = 0;
  bool reaped_ = false;
  bool endedBySignal_ = false;
};

} // namespace fskit
