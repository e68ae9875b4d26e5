/*
 * Maps an item identifier to the node number one below it; the invalid identifier throws EIO.
 */
#include "ZVFSModule/ItemIdentifier.h"

#include "fskit/Error.h"

#include <cerrno>

namespace ZVFSModule {

std::uint64_t nodeID(fskit::FSItemID identifier) {
  if (identifier == fskit::FSItemIDInvalid) throw fskit::fs_errorForPOSIXError(EIO);
  return identifier - 1;
}

} // namespace ZVFSModule
