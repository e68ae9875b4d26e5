// The POSIX record locks the interface granted on a node, per owner, so
// that GETLK can answer from them and a flush can drop an owner's locks.
#pragma once

#include <cstdint>

#include "Node.h"

struct fuse_lock_record {
	int32_t type; // F_RDLCK, F_WRLCK or F_UNLCK
	int64_t start;
	int64_t end; // INT64_MAX: to the end of the file
	int32_t pid;
	uint64_t owner;
	fuse_lock_record *next;
};

namespace orvelfs3 {

inline constexpr int64_t kLockToEnd = INT64_MAX;

// The last byte of a range of len bytes from start; 0 means to the end, and
// a range past the largest offset ends there.
int64_t lockEnd(int64_t start, int64_t len);

// Merges, cuts or splits the owner's records for the new lock (an unlock
// only cuts). Under the instance's lock. 0, or -ENOMEM with the list as it
// was.
int recordLock(fuse_node *node, const fuse_lock_record &lock);

// A record of another owner that overlaps the range with a write lock on
// either side, or null.
const fuse_lock_record *findConflict(const fuse_node *node, const fuse_lock_record &lock);

void freeLocks(fuse_node *node);

} // namespace orvelfs3
