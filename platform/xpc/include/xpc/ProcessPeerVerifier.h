#pragma once

#include "xpc/IdentityRegistry.h"
#include "xpc/PeerVerifier.h"

namespace xpc {

// Identifies a peer by its running executable (/proc/<pid>/exe), which must be the file
// installed at its registered path, owned by the registry's owner, writable by nobody else
// and unchanged since it was registered. The sender's pidfd guards against pid reuse.
class ProcessPeerVerifier final : public PeerVerifier {
public:
  explicit ProcessPeerVerifier(IdentityRegistry registry = IdentityRegistry());
  PeerVerdict identify(const PeerProcess& peer) const override;

private:
  IdentityRegistry registry_;
};

} // namespace xpc
