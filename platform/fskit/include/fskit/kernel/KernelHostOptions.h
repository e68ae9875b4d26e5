#pragma once

#include "fskit/FSTaskOptions.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace fskit::kernel {

// How a kernel host mounts and serves a volume.
struct KernelHostOptions {
  // Handed to the volume's activate and mount.
  FSTaskOptions taskOptions;
  // How long the kernel may trust a name and the attributes it was told;
  // zero asks the volume every time.
  std::chrono::nanoseconds entryValidity = std::chrono::seconds(1);
  std::chrono::nanoseconds attributeValidity = std::chrono::seconds(1);
  // Threads that read the kernel's requests, each on a descriptor of its own.
  unsigned readerThreads = 4;
  // Serves requests through a ring per CPU, answered on the core that asked,
  // when the kernel offers it (the fuse module's enable_uring parameter);
  // /dev/fuse otherwise, and always for INIT, interrupts and notifications.
  bool ioUring = true;
  // The mount's owner as the kernel records it (user_id, group_id).
  std::uint32_t userID = 0;
  std::uint32_t groupID = 0;
  // The directory to mount on, as an O_PATH descriptor (borrowed until mount()
  // returns): the mount is attached to it, never to the path resolved again.
  // Without one the mount point's path is opened once, as the caller's own.
  int mountPointDescriptor = -1;
  // What the mount table lists as the mount's source (MountTable::fitsSource);
  // empty lists the volume's file-system type name.
  std::string source;
  // Applied to the kernel mount; set-user-ID bits and device nodes never count.
  bool readOnly = false;
  bool noExec = false;
  // Without it the kernel lets only the owner in (root included among the others).
  bool allowOther = false;
  enum class AccessTimes { relative, none, strict } accessTimes = AccessTimes::relative;
  bool synchronous = false;          // every write
  bool synchronousDirectories = false; // directory changes
};

} // namespace fskit::kernel
