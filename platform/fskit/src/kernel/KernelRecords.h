#pragma once

// The Linux kernel's FUSE records, which the kernel host speaks on /dev/fuse.
// They are the kernel's, not this system's (Channel's fuse_wire.h holds
// those); only the kernel host and the drivers of its tests see them.
#include <linux/fuse.h>
