#pragma once

#include "xpc/CodeIdentity.h"

#include <optional>
#include <string>

namespace xpc {

// What a verifier learnt about a peer process.
struct PeerVerdict {
  std::string executable;               // as far as it could be read
  std::optional<CodeIdentity> identity; // none: the peer cannot be trusted
  std::string reason;                   // why there is no identity
  // No verdict could be reached for a failure of the listener's own (the registry
  // could not be read, descriptors ran out): the peer is not told it is untrusted.
  bool failedHere = false;
};

} // namespace xpc
