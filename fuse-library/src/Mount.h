// Mounting through the host's mount program and unmounting through Disk
// Arbitration.
#pragma once

#include <functional>

#include "MountOptions.h"
#include "support/UniqueFd.h"
#include "xpc/Environment.h"

namespace diskarbitration {
class Disk;
}

namespace orvelfs3 {

// Runs the mount program for mountpoint and returns the channel descriptor
// it hands back, or -1 (logged). When statusSocket is given and a
// descriptor arrived, it receives the library's end of the socket pair, on
// which the program's 4-byte status follows; otherwise that end is closed.
int fuse_darwin_mount(const char *mountpoint, const fuse_mount_options &opts, support::UniqueFd *statusSocket);

// The services the mount program finds from its bundle (its Environment.json),
// through which a process that is not root has its volume unmounted again.
xpc::Environment fuse_darwin_mount_services();

// Unmounts disk (forced with diskarbitration::kUnmountOptionForce); without
// a disk, closes fd unless it is -1. 0 once the volume is no longer mounted,
// else the errno of the failure (logged).
int fuse_darwin_unmount(const diskarbitration::Disk *disk, unsigned options, int fd);

// Waits on a detached thread for the status word on socket and calls
// handler once with it, or with -1 after "fuse: unknown mount status" when
// the socket ends first. Once cancelFd turns readable the wait ends without
// a call; handler must keep cancelFd open. The socket is closed afterwards.
// 0, or -1 when no thread could be started (handler is then not called).
int startMountStatusWait(support::UniqueFd socket, int cancelFd, std::function<void(int)> handler,
			 std::function<void()> slow = {});

} // namespace orvelfs3
