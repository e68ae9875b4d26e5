// Paths built from the node table, and the tree locks that keep them valid
// while an operation runs: a path read-locks the nodes it passes through,
// a removal or replacement write-locks the node it changes. A request that
// cannot take its locks waits in arrival order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>

#include "Instance.h"

namespace orvelfs3 {

// A path a handler holds, with what it locked.
struct HeldPath {
	uint64_t nodeid = 0;
	fuse_node *wnode = nullptr;
	std::string text;
	bool held = false;   // locks are taken and text is valid
	bool locked = false; // tree locks were taken (false for try-only paths)

	const char *c_str() const { return held ? text.c_str() : nullptr; }
};

// What two-path requests whose second path lies in the first get answered:
// the same name (nothing to do) or a directory into its own subtree.
inline constexpr int kSameName = 1;

// Builds the path of (nodeid, name); with need_lock takes the read locks and,
// with want_wnode, the write lock of the child. 0, -EAGAIN, -ESTALE, -ENOMEM.
int tryGetPath(fuse_instance *f, uint64_t nodeid, const char *name, bool wantWnode, bool needLock, HeldPath &out);

// Path forms: each waits for its locks. 0 or a negative errno; the two-path
// form may give kSameName or -EINVAL at once.
int takePath(fuse_instance *f, uint64_t nodeid, const char *name, bool writeLock, HeldPath &out);
int takePaths(fuse_instance *f, uint64_t nodeid1, const char *name1, bool writeLock1, uint64_t nodeid2,
	      const char *name2, bool writeLock2, HeldPath &out1, HeldPath &out2);
// For operations on an open handle: no path with nullpath_ok, and a removed
// node gives no path rather than an error.
int takePathNullOk(fuse_instance *f, uint64_t nodeid, HeldPath &out);

void releasePath(fuse_instance *f, HeldPath &path);
void releasePaths(fuse_instance *f, HeldPath &path1, HeldPath &path2);

// Gives back count lookups of nodeid, waiting while a final forget would
// delete a tree-locked node. Unknown ids are ignored.
void forgetNode(fuse_instance *f, uint64_t nodeid, uint64_t count);

} // namespace orvelfs3
