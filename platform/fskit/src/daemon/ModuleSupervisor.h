#pragma once

#include "ModuleProcess.h"

#include "support/UniqueFd.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fskit {

// Waits for every module process zvfskitd started, on one thread of its own:
// for the status a module reports while it sets its volume up (until a
// deadline), and for its end. Nothing waits for a module anywhere else, so no
// worker waits on a user's file system and no thread is kept per volume.
// Handlers run on the supervisor's thread and must not block.
class ModuleSupervisor {
public:
  using Clock = std::chrono::steady_clock;
  // The set-up's outcome. The handler may kill or terminate the process; what
  // it returns is how long the process may still take to end before it is killed.
  using StatusHandler =
      std::function<std::optional<std::chrono::milliseconds>(ModuleProcess&, const ModuleProcess::Status&)>;
  // The process has ended and was reaped; `end` says how, for the log.
  using ExitHandler = std::function<void(ModuleProcess&, const std::string& end)>;

  ModuleSupervisor();
  // Kills and reaps what it still watches.
  ~ModuleSupervisor();
  ModuleSupervisor(const ModuleSupervisor&) = delete;
  ModuleSupervisor& operator=(const ModuleSupervisor&) = delete;

  // Takes `process` over: `onStatus` is called once with its status, or with
  // timedOut once `limit` has passed; then `onExit` once it has ended.
  void watch(std::unique_ptr<ModuleProcess> process, std::chrono::milliseconds limit, StatusHandler onStatus,
             ExitHandler onExit);

private:
  struct Watched {
    std::unique_ptr<ModuleProcess> process;
    std::optional<Clock::time_point> deadline; // for the status, then for the end
    bool statusTaken = false;
    StatusHandler onStatus;
    ExitHandler onExit;
  };

  void run();
  void deliverStatus(Watched& watched, const ModuleProcess::Status& status);
  void serve(std::uint64_t key, bool exited);
  void expire(Clock::time_point now);

  support::UniqueFd poller_;
  support::UniqueFd wake_;
  std::mutex lock_;
  std::uint64_t nextKey_ = 1;
  std::map<std::uint64_t, Watched> watched_; // touched by the supervisor's thread, and by watch() under the lock
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace fskit
