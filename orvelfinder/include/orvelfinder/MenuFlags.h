#pragma once

namespace orvelfinder {

// Bits of what the context menu offers for the selection.
enum MenuFlags : int {
  kOfferPin = 1,
  kOfferUnpin = 2,
  kShowUnpinDisabled = 4,  // the entry cannot be pinned or unpinned on its own
};

} // namespace orvelfinder
