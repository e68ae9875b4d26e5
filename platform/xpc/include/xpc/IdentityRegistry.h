#pragma once

#include "xpc/RegisteredIdentity.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace xpc {

// A directory of "<signing identifier>.identity" files, each binding an installed
// executable (path and SHA-256) to a team and a signing identifier, as lines
// "executable=<absolute path>", "sha256=<hex>", "team=<id>" and "identifier=<id>". Only a
// directory and entries owned by `owner` and writable by nobody else are believed.
class IdentityRegistry {
public:
  static constexpr const char* kDefaultRoot = "/etc/orvelfs/identities";

  explicit IdentityRegistry(std::filesystem::path root = kDefaultRoot, uid_t owner = 0);

  const std::filesystem::path& root() const noexcept { return root_; }
  uid_t owner() const noexcept { return owner_; }

  // Records the executable as it is now (its SHA-256), replacing an entry with the same
  // signing identifier. Creates the directory when missing. Throws on failure.
  void add(const std::filesystem::path& executable, std::string_view teamIdentifier,
           std::string_view signingIdentifier) const;

  // The one trustworthy entry for `executable`; otherwise nothing, with the reason.
  std::optional<RegisteredIdentity> find(const std::filesystem::path& executable, std::string& reason) const;

private:
  std::filesystem::path root_;
  uid_t owner_;
};

} // namespace xpc
