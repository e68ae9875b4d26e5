#pragma once

#include "fskit/FSItemAttribute.h"

namespace fskit {

// Which attributes FSKit wants from an attribute read or a directory listing.
class FSItemGetAttributesRequest {
public:
  explicit FSItemGetAttributesRequest(FSItemAttributeMask wanted = 0) : wantedAttributes_(wanted) {}

  FSItemAttributeMask wantedAttributes() const noexcept { return wantedAttributes_; }
  bool isAttributeWanted(FSItemAttributeMask attribute) const noexcept {
    return (wantedAttributes_ & attribute) == attribute;
  }

private:
  FSItemAttributeMask wantedAttributes_;
};

} // namespace fskit
