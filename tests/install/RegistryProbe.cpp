// Reads an executable's entry through the identity registry's own parser, so
// the setup script's entries are checked the way the services will read them.
#include "xpc/IdentityRegistry.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: install_registry_probe REGISTRY EXECUTABLE\n");
    return 64;
  }
  std::string reason;
  auto entry = xpc::IdentityRegistry(argv[1], 0).find(argv[2], reason);
  if (!entry) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
  }
  std::printf("%s %s %u %s\n", entry->teamIdentifier.c_str(), entry->signingIdentifier.c_str(),
              static_cast<unsigned>(entry->group), entry->sha256.c_str());
  return 0;
}
