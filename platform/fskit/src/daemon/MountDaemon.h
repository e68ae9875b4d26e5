#pragma once

#include "Caller.h"
#include "CallerCheck.h"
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
// mount, and unmounts what it mounted. One request per connection, served by
// a fixed pool of workers of which one user holds a bounded share, so a user
// whose own volume hangs cannot starve the others.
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
  };

  static constexpr const char* kMachService = "fskitd";

  // Learns the mounts already made for the modules' types from the kernel's
  // mount table, so that a restart forgets none.
  explicit MountDaemon(Configuration configuration);
  ~MountDaemon();
  MountDaemon(const MountDaemon&) = delete;
  MountDaemon& operator=(const MountDaemon&) = delete;

  // Starts the workers and serves the Mach service.
  void listen();

  // One request: the reply's {"status", "reason"}.
  std::pair<int, std::string> handle(const xpc::Object& request, const Caller& caller);

private:
  struct Mount {
    dev_t resource; // 0 when not known (learnt from the mount table)
    uid_t owner;
    std::string mountPoint; // for messages
  };
  // A request waiting for a worker.
  struct Job {
    uid_t user;
    std::function<void()> run;
  };
  // Holds a mount point and a device for a mount that is starting.
  class Reservation;

  std::pair<int, std::string> mount(const xpc::Object& request, const Caller& caller);
  std::pair<int, std::string> unmount(const xpc::Object& request, const Caller& caller);
  // Throws MountRefusal when the mount point or the device is taken.
  std::unique_ptr<Reservation> reserve(const CheckedMountPoint& mountPoint, const CheckedResource& resource);
  // Drops the mounts that are no longer attached.
  void forgetGoneMounts();
  // Queues `run` for a worker; false when the user has too many requests.
  bool submit(uid_t user, std::function<void()> run);
  void work();
  void logRefusal(uid_t user, std::string_view reason);

  Configuration configuration_;
  RefusalLog refusals_{configuration_.refusalLogInterval};
  std::optional<xpc::Connection> listener_;
  std::mutex lock_;
  std::map<kernel::MountIdentity, Mount> mounts_;
  std::set<std::pair<dev_t, ino_t>> pendingMountPoints_;
  std::set<dev_t> pendingResources_;

  std::mutex jobsLock_;
  std::condition_variable jobsChanged_;
  std::deque<Job> jobs_;
  std::map<uid_t, unsigned> running_;  // by user: jobs a worker holds
  std::map<uid_t, unsigned> admitted_; // by user: jobs queued or running
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

} // namespace fskit
