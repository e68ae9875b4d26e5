#pragma once

#include <string>

namespace xpc {

// Who a peer process is, as far as requirements ask.
struct CodeIdentity {
  std::string teamIdentifier;
  std::string signingIdentifier;
  // Vouched for by the root-owned identity registry; only then does "anchor apple generic" hold.
  bool anchored = false;
};

} // namespace xpc
