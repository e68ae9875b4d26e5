#pragma once

#include "fskit/FSItem.h"
#include "fskit/FSVolumeOpenModes.h"
#include "fskit/Reply.h"

namespace fskit {

// Flushing one open item, for a host that serves a kernel's per-file fsync: a
// whole-volume synchronize per fsync would report other files' failures and
// cost more the more files are open. A volume without it is synchronized whole.
class FSVolumeItemSyncOperations {
public:
  virtual ~FSVolumeItemSyncOperations() = default;

  // Writes out what the volume holds of `item`; `dataOnly` spares metadata not
  // needed to read the data back. Answers POSIX ENOSYS when the volume cannot
  // flush single items, which a kernel takes as success and stops asking.
  virtual void synchronizeItem(FSItemRef item, bool dataOnly, Reply<> reply) = 0;
  // One close of an open item in `modes` (a kernel's flush at each close of a
  // descriptor, before the item is closed): a volume that stores data when a
  // file is closed does so here, and its error is the close's. ENOSYS: the
  // volume has nothing to do at a close, and a kernel stops asking.
  virtual void flushItem(FSItemRef item, FSVolumeOpenModes modes, Reply<> reply) = 0;
};

} // namespace fskit
