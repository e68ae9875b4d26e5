#pragma once

#include "xpc/RegisteredIdentity.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace xpc {

// A directory of "<signing identifier>.identity" files, each binding an installed
// executable (path and SHA-256) and a group of its own to a team and a signing identifier,
// as lines "executable=<absolute path>", "sha256=<hex>", "group=<gid>", "team=<id>" and
// "identifier=<id>". Only a directory and entries owned by `owner` and writable by nobody
// else are believed.
//
// A registered executable is installed owned by `owner`, writable by nobody else and
// set-group-ID to its identity's group (mode 2755), and the group has no members. Its
// processes then run with that group as their effective group, in the kernel's
// secure-execution mode (the loader ignores LD_PRELOAD and the like; the process is not
// dumpable, so the user who started it cannot trace it or write its memory). A listener
// names a peer by the effective group the kernel recorded when the peer connected.
class IdentityRegistry {
public:
  static constexpr const char* kDefaultRoot = "/etc/orvelfs/identities";

  explicit IdentityRegistry(std::filesystem::path root = kDefaultRoot, uid_t owner = 0);

  const std::filesystem::path& root() const noexcept { return root_; }
  uid_t owner() const noexcept { return owner_; }

  // Records the executable as it is installed now (its SHA-256 and the group it is
  // set-group-ID to), replacing an entry with the same signing identifier. The executable
  // must already be installed as described above. Creates the directory when missing.
  // Throws on failure.
  void add(const std::filesystem::path& executable, std::string_view teamIdentifier,
           std::string_view signingIdentifier) const;
  // The same, and the executable must be set-group-ID to `group`.
  void add(const std::filesystem::path& executable, std::string_view teamIdentifier,
           std::string_view signingIdentifier, gid_t group) const;

  // The one trustworthy entry for `executable`; otherwise nothing, with the reason.
  // `unavailable`, when given, says whether the registry could not be read whole (a
  // directory or entry that cannot be opened or read for a reason other than its
  // absence): then nothing is known, which is not "not registered".
  std::optional<RegisteredIdentity> find(const std::filesystem::path& executable, std::string& reason,
                                         bool* unavailable = nullptr) const;
  // The one trustworthy entry whose group is `group`; otherwise nothing, with the reason.
  std::optional<RegisteredIdentity> findByGroup(gid_t group, std::string& reason, bool* unavailable = nullptr) const;

private:
  // The one trustworthy entry `matches` picks; `what` names it in reasons.
  std::optional<RegisteredIdentity> findOne(const std::function<bool(const RegisteredIdentity&)>& matches,
                                            const std::string& what, std::string& reason, bool* unavailable) const;

  std::filesystem::path root_;
  uid_t owner_;
};

} // namespace xpc
