#pragma once

#include "fskit/FSEntityIdentifier.h"

namespace fskit {

// The identifier of a volume.
class FSVolumeIdentifier : public FSEntityIdentifier {
public:
  using FSEntityIdentifier::FSEntityIdentifier;
};

} // namespace fskit
