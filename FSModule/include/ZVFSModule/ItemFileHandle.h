#pragma once

#include "ZVFSModule/Item.h"

#include "fskit/FSVolumeOpenModes.h"

#include <atomic>
#include <cstdint>

namespace ZVFSModule {

// The FUSE file handle an item's first open obtained, shared by every open of
// the item until the last close releases it.
class Item::FileHandle {
public:
  FileHandle(fskit::FSVolumeOpenModes modes, std::uint64_t fileDescriptor, std::uint32_t flags,
             std::uint32_t returnedFlags)
      : modes(modes), fileDescriptor(fileDescriptor), flags(flags), returnedFlags(returnedFlags) {}

  const fskit::FSVolumeOpenModes modes;   // of the open that made the handle
  const std::uint64_t fileDescriptor;      // the peer's handle (fh of the open reply)
  const std::uint32_t flags;               // the open flags sent
  const std::uint32_t returnedFlags;       // open_flags of the reply
  std::atomic<std::int64_t> count{1};      // opens not yet closed
};

} // namespace ZVFSModule
