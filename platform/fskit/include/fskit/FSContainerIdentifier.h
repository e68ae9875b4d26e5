#pragma once

#include "fskit/FSEntityIdentifier.h"

namespace fskit {

// The identifier of the container a probe found on a resource.
class FSContainerIdentifier : public FSEntityIdentifier {
public:
  using FSEntityIdentifier::FSEntityIdentifier;
};

} // namespace fskit
