#pragma once

#include "privileged/FileSystemType.h"
#include "privileged/MountIdentity.h"

#include <cstdint>
#include <optional>
#include <string>

namespace privileged {

// What the kernel says of one mount now, asked without asking its file system.
struct MountDescription {
  MountIdentity identity;
  std::uint64_t parent = 0;       // the unique id of the mount it sits on
  std::uint32_t legacyId = 0;     // the reused number the mount table lists
  FileSystemType type{""};        // with its subtype: "fuse.orvelfs"
  std::string source;
  std::string mountPoint;         // where it is now, from this process's root
  std::string options;            // the file system's own, comma-separated

  // The mount's owner as FUSE records it ("user_id=N").
  std::optional<uid_t> fuseOwner() const;
};

} // namespace privileged
