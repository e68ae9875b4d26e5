#pragma once

#include "fskit/FSItemAttributes.h"

#include <atomic>

namespace fskit {

// The attributes FSKit asks to change (the valid ones). The volume marks those
// it took over as consumed; FSKit treats the others as not applied.
class FSItemSetAttributesRequest : public FSItemAttributes {
public:
  using FSItemAttributes::FSItemAttributes;

  FSItemAttributeMask consumedAttributes() const noexcept { return consumed_.load(std::memory_order_acquire); }
  void setConsumedAttributes(FSItemAttributeMask mask) noexcept { consumed_.store(mask, std::memory_order_release); }
  void consume(FSItemAttributeMask attribute) noexcept { consumed_.fetch_or(attribute, std::memory_order_acq_rel); }
  bool wasAttributeConsumed(FSItemAttributeMask attribute) const noexcept {
    return (consumedAttributes() & attribute) == attribute;
  }

private:
  std::atomic<FSItemAttributeMask> consumed_{0};
};

} // namespace fskit
