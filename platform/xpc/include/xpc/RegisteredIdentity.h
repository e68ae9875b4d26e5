#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace xpc {

// One entry of the identity registry: an installed executable, the group it is
// set-group-ID to (the identity's own), and who it is.
struct RegisteredIdentity {
  std::filesystem::path executable;
  std::string sha256; // lower-case hexadecimal
  gid_t group = static_cast<gid_t>(-1);
  std::string teamIdentifier;
  std::string signingIdentifier;
};

} // namespace xpc
