#pragma once

#include "fskit/FSDirectoryCookie.h"
#include "fskit/FSFileName.h"
#include "fskit/FSItemAttributes.h"
#include "fskit/FSItemID.h"
#include "fskit/FSItemType.h"

#include <memory>

namespace fskit {

// Receives the entries of a directory listing from the volume. FSKit supplies
// it; it is only used during the enumeration call it was passed to.
class FSDirectoryEntryPacker {
public:
  virtual ~FSDirectoryEntryPacker() = default;

  // Takes one entry; false when there is no room for it (it was not taken) and
  // the volume should stop listing. `attributes` may be null.
  virtual bool packEntry(const FSFileNameRef& name, FSItemType itemType, FSItemID itemID,
                         FSDirectoryCookie nextCookie, const std::shared_ptr<FSItemAttributes>& attributes) = 0;
};

} // namespace fskit
