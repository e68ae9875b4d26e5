#pragma once

#include "fskit/FSItem.h"
#include "fskit/FSVolumeOpenModes.h"
#include "fskit/Reply.h"

namespace fskit {

// Opening and closing items; a volume that adopts it is told of every open.
class FSVolumeOpenCloseOperations {
public:
  virtual ~FSVolumeOpenCloseOperations() = default;

  virtual void openItem(FSItemRef item, FSVolumeOpenModes modes, Reply<> reply) = 0;
  // `modes` are those the item keeps open after this close; none closes it.
  virtual void closeItem(FSItemRef item, FSVolumeOpenModes modes, Reply<> reply) = 0;
};

} // namespace fskit
