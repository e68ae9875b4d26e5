#pragma once

#include "fskit/UnaryFileSystemExtension.h"

namespace fskit {

// The process entry of a file-system module, as FSKit starts it:
//
//   MODULE load RESOURCE
//
// RESOURCE is a block device (a path under /dev) or a URL. The entry probes and
// loads the resource with the extension's file system, activates the volume,
// and keeps it until SIGTERM, SIGINT or SIGHUP, then deactivates it and
// unloads the resource. Returns the exit status: 0 after a clean end, 1 when
// the probe, the load or the activation failed (reported on standard error),
// 64 for a wrong command line. Throws only when the entry itself cannot run.
int extensionMain(int argc, char** argv, const UnaryFileSystemExtension& extension);

} // namespace fskit
