#pragma once

#include "xpc/PeerProcess.h"
#include "xpc/PeerVerdict.h"

namespace xpc {

// Finds the code identity of a peer process. Called from the connection's I/O thread,
// possibly for several connections at once.
class PeerVerifier {
public:
  virtual ~PeerVerifier() = default;
  virtual PeerVerdict identify(const PeerProcess& peer) const = 0;
};

} // namespace xpc
