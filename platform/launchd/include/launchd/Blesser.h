#pragma once

#include "launchd/Authorization.h"
#include "launchd/JobDirectory.h"

#include "xpc/IdentityRegistry.h"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace launchd {

// Blessing a helper failed; what() says why.
class BlessError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Installs a privileged helper into the system domain, as a host application's blessing
// does: the helper shipped with the caller is copied into the privileged helper directory
// (root-owned, writable by nobody else, set-group-ID to the group of its identity, a system
// group made when missing), its identity is entered in the registry with that group under
// the caller's team, and its launchd job, with the installed program, is registered with
// zvlaunchd, which ends a running older instance. Only a caller whose identity satisfies
// the helper's SMAuthorizedClients, holding root's authorization, may bless it; the caller
// is known by the group it runs with, as its own set-group-ID install gives it.
class Blesser {
public:
  struct Options {
    // Where the caller's bundle ships its helpers, one executable per label; empty:
    // "LaunchServices" beside the directory of the running executable.
    std::filesystem::path helperSourceDirectory;
    std::filesystem::path helperDirectory = "/usr/local/libexec/orvelfs/PrivilegedHelperTools";
    std::filesystem::path jobDirectory = JobDirectory::kDefaultPath;
    std::filesystem::path identityRegistry = xpc::IdentityRegistry::kDefaultRoot;
    // A helper's identity group is this followed by its label.
    std::string identityGroupPrefix = "orvelfs-";
    // Arguments given to the program of a job, by label (to give a test's services private roots).
    std::map<std::string, std::vector<std::string>> programArguments;
  };

  explicit Blesser(Options options);

  // Throws BlessError.
  void bless(const std::string& label, const Authorization* authorization) const;

private:
  std::filesystem::path install(const std::filesystem::path& source, const std::string& label) const;

  Options options_;
};

} // namespace launchd
