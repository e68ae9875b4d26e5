#pragma once

#include <filesystem>
#include <string>

namespace xpc {

// One entry of the identity registry: an installed executable and who it is.
struct RegisteredIdentity {
  std::filesystem::path executable;
  std::string sha256; // lower-case hexadecimal
  std::string teamIdentifier;
  std::string signingIdentifier;
};

} // namespace xpc
