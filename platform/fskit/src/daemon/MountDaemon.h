#pragma once

#include "Caller.h"

#include "xpc/Connection.h"
#include "xpc/Environment.h"
#include "xpc/Object.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace fskit {

// The FSKit stand-in's daemon: on the Mach service "fskitd" it mounts a
// resource with the module registered for its type, one module process per
// mount, and unmounts what it mounted. One request per connection.
class MountDaemon : public std::enable_shared_from_this<MountDaemon> {
public:
  struct Configuration {
    // Executables by file-system type.
    std::map<std::string, std::filesystem::path> modules;
    // Handed to each module as --mach-services and --identities.
    std::filesystem::path machServiceDirectory;
    std::filesystem::path identityRegistry;
    xpc::Environment environment;
    // How long a module may take to report its mount before it is killed.
    std::chrono::milliseconds mountTimeout = std::chrono::seconds(60);
  };

  static constexpr const char* kMachService = "fskitd";

  explicit MountDaemon(Configuration configuration);
  ~MountDaemon();
  MountDaemon(const MountDaemon&) = delete;
  MountDaemon& operator=(const MountDaemon&) = delete;

  // Starts serving the Mach service; each request is handled on a thread of its own.
  void listen();

  // One request: the reply's {"status", "reason"}.
  std::pair<int, std::string> handle(const xpc::Object& request, const Caller& caller);

private:
  struct Mount {
    std::string resource;
    uid_t owner;
    pid_t module = -1; // -1 while the module is still mounting
  };

  std::pair<int, std::string> mount(const xpc::Object& request, const Caller& caller);
  std::pair<int, std::string> unmount(const xpc::Object& request, const Caller& caller);
  // Takes the mount point for a mount that is starting; throws MountRefusal when taken.
  void reserve(const std::string& mountPoint, const std::string& resource, uid_t owner);
  void forget(const std::string& mountPoint);

  Configuration configuration_;
  std::optional<xpc::Connection> listener_;
  std::mutex lock_;
  std::map<std::string, Mount> mounts_; // by canonical mount point
};

} // namespace fskit
