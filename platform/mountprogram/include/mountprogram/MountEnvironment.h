#pragma once

#include "xpc/Environment.h"
#include "xpc/IdentityRegistry.h"

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>

namespace mountprogram {

// Environment.json that cannot be trusted or read.
class EnvironmentError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Where the program finds the services and the mount points. The real locations unless
// the program's own bundle carries Contents/Resources/Environment.json (private roots for
// tests). The program runs set-group-ID for whoever starts it, so nothing here comes from
// the caller's environment, and the file counts only where its owner could have put it.
struct MountEnvironment {
  static constexpr const char* kFileName = "Environment.json";

  std::filesystem::path machServiceDirectory = "/run/orvelfs/mach";
  std::filesystem::path identityRegistry = xpc::IdentityRegistry::kDefaultRoot;
  std::filesystem::path volumesDirectory = "/Volumes";
  // The services' log, named to whoever may read it.
  std::filesystem::path serviceLog = "/var/log/orvelfs/zvlaunchd.log";
  // The outermost application bundle around the program: which installation runs.
  std::filesystem::path installation;
  // The Environment.json these roots came from; empty when the bundle holds none, so the
  // roots are the defaults (a private installation without it looks for another's services).
  std::filesystem::path file;

  // From `contents` (a bundle's Contents directory): the file, if present, must be a
  // regular file, and it, Resources and Contents must be owned by `owner` and writable by
  // nobody else; no symbolic link is followed on the way. Keys "machServices",
  // "identities", "volumes" and "log", each an absolute path, all optional. Throws
  // EnvironmentError.
  static MountEnvironment load(const std::filesystem::path& contents, uid_t owner = 0);
  // The same for the bundle of the running executable.
  static MountEnvironment ofRunningProgram();

  // Clients of root's services, peers judged by the registry.
  xpc::Environment xpcEnvironment() const;
};

} // namespace mountprogram
