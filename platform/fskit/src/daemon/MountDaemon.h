#pragma once

#include "Caller.h"
#include "CallerCheck.h"
#include "ModuleSupervisor.h"
#include "RefusalLog.h"

#include "fskit/kernel/MountTable.h"

#include "xpc/Connection.h"
#include "xpc/Environment.h"
#include "xpc/Object.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fskit {

// The FSKit stand-in's daemon: on the Mach service "fskitd" it mounts a
// resource with the module registered for its type, one module process per
// mount, and unmounts what it mounted. One request per connection, checked
// and started by a fixed pool of workers; a module's set-up is waited for by
// the ModuleSupervisor, never by a worker, so a user whose own volume hangs
// holds no worker. One user's requests in progress (set-ups included) hold a
// bounded share, counted from the moment a worker takes them.
class MountDaemon : public std::enable_shared_from_this<MountDaemon> {
public:
  struct Configuration {
    // Executables by file-system type.
    std::map<std::string, std::filesystem::path> modules;
    // Handed to each module as --mach-services and --identities.
    std::filesystem::path machServiceDirectory;
    std::filesystem::path identityRegistry;
    xpc::Environment environment;
    // Holds every volume, so it is never a mount point itself.
    std::filesystem::path volumes = "/Volumes";
    // How long a module may take to report its mount before it is killed.
    std::chrono::milliseconds mountTimeout = std::chrono::seconds(60);
    // Workers, how many of them one user's requests may hold, and how many
    // of one user's requests may wait or run at all (the rest are refused).
    // Root's requests are bounded by the workers alone.
    unsigned workers = 16;
    unsigned workersPerUser = 4;
    unsigned requestsPerUser = 16;
    // One refusal of each user is logged per interval; the rest are counted.
    std::chrono::milliseconds refusalLogInterval = std::chrono::seconds(10);
    // Whether users other than root may open their volumes to others.
    bool usersMayAllowOther = false;
    // Mounts one user may have made or in progress at once; root is not bounded.
    unsigned mountsPerUser = 16;
  };

  // Answers one request, exactly once, from any thread. A `cause` (empty for
  // most answers) says what a failure is about where the status alone cannot:
  // kVolumeCause, the volume itself could not be set up.
  using Answer = std::function<void(int status, const std::string& reason, const std::string& cause)>;
  static constexpr const char* kVolumeCause = "volume";

  static constexpr const char* kMachService = "fskitd";

  // Learns the mounts already made for the modules' types from the kernel's
  // mount table, so that a restart forgets none.
  explicit MountDaemon(Configuration configuration);
  ~MountDaemon();
  MountDaemon(const MountDaemon&) = delete;
  MountDaemon& operator=(const MountDaemon&) = delete;

  // Starts the workers and serves the Mach service.
  void listen();

  // One request; `answer` gets the reply's {"status", "reason"}, at once or
  // once a module's set-up has ended.
  void handle(const xpc::Object& request, const Caller& caller, Answer answer);

private:
  struct Mount {
    dev_t resource; // 0 when not known (learnt from the mount table)
    uid_t owner;
    std::string mountPoint; // for messages
  };
  // Held for a request from the moment a worker takes it until it is
  // answered: one user's holds are bounded.
  class Slot;
  // A request waiting for a worker.
  struct Job {
    uid_t user;
    std::function<void(std::shared_ptr<Slot>)> run;
  };
  // Holds a mount point, a device and the user's count for a mount that is starting.
  class Reservation;
  // A mount whose module is setting it up.
  struct SetUp;

  // Takes `answer` over once the module is started; a refusal before leaves it to the caller.
  void mount(const xpc::Object& request, const Caller& caller, Answer& answer);
  std::pair<int, std::string> unmount(const xpc::Object& request, const Caller& caller);
  // Throws MountRefusal when the mount point or the device is taken, or the
  // user has as many mounts as they may.
  std::unique_ptr<Reservation> reserve(const CheckedMountPoint& mountPoint, const CheckedResource& resource,
                                       uid_t user);
  // On the supervisor's thread.
  std::optional<std::chrono::milliseconds> setUpEnded(SetUp& setUp, ModuleProcess& process,
                                                      const ModuleProcess::Status& status);
  void moduleEnded(SetUp& setUp, ModuleProcess& process, const std::string& end);
  // Drops the mounts that are no longer attached.
  void forgetGoneMounts();
  // Queues `run` for a worker; false when the user has too many requests.
  bool submit(uid_t user, std::function<void(std::shared_ptr<Slot>)> run);
  void release(uid_t user);
  void work();
  void logRefusal(uid_t user, std::string_view reason);

  Configuration configuration_;
  RefusalLog refusals_{configuration_.refusalLogInterval};
  std::optional<xpc::Connection> listener_;
  std::mutex lock_;
  std::map<kernel::MountIdentity, Mount> mounts_;
  std::set<std::pair<dev_t, ino_t>> pendingMountPoints_;
  std::set<dev_t> pendingResources_;
  std::map<uid_t, unsigned> pendingMounts_; // by user: mounts being set up
  ModuleSupervisor supervisor_;

  std::mutex jobsLock_;
  std::condition_variable jobsChanged_;
  std::deque<Job> jobs_;
  std::map<uid_t, unsigned> running_;  // by user: jobs taken and not answered yet
  std::map<uid_t, unsigned> admitted_; // by user: jobs queued, or taken and not answered yet
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

} // namespace fskit
