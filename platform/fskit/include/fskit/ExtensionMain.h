#pragma once

#include "fskit/UnaryFileSystemExtension.h"

namespace fskit {

// The process entry of a file-system module, as FSKit starts it:
//
//   MODULE load RESOURCE
//   MODULE mount [--mach-services DIR] [--identities DIR] [--user UID] [--group GID]
//                [--read-only] [--noexec] [--allow-other] [--sync] [--dirsync] [--access-times relative|none|strict]
//                [--status-fd N] [--mount-point-fd N] RESOURCE DIRECTORY
//
// RESOURCE is a block device (a path under /dev) or a URL. The entry probes and
// loads the resource with the extension's file system. `load` activates the
// volume in process and keeps it until SIGTERM, SIGINT or SIGHUP, then
// deactivates it and unloads the resource. `mount` first makes the XPC
// environment of the options current (before the extension's file system is
// asked for), mounts the volume on DIRECTORY with the kernel host (owned by
// UID and GID; on the directory of the --mount-point-fd descriptor when given,
// DIRECTORY then only names it), writes one native-endian int32 to descriptor
// N and closes it (0 once mounted, followed by the mount's id as a uint64;
// else a positive error number), serves until the directory
// is unmounted or a stop signal ends service, then unloads the resource.
// Returns the exit status: 0 after a clean end, 1 when the probe, the load,
// the activation or the mount failed (reported on standard error), 64 for a
// wrong command line. Throws only when the entry itself cannot run.
int extensionMain(int argc, char** argv, const UnaryFileSystemExtension& extension);

} // namespace fskit
