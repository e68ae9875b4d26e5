// A name the peer was given: its id, where it lives and what is known of it.
#pragma once

#include <cstdint>
#include <ctime>

struct fuse_lock_record;

struct fuse_node {
	fuse_node *next_by_name;
	fuse_node *next_by_id;
	uint64_t nodeid;
	uint32_t generation;
	int32_t refctr; // 1 while nlookup > 0, plus 1 per named child
	fuse_node *parent;
	char *name;
	uint64_t nlookup;
	int32_t open_count;
	timespec cached_at;
	timespec cached_mtime;
	int64_t cached_size;
	fuse_lock_record *locks;
	uint32_t hidden : 1;
	uint32_t cache_valid : 1;
	int32_t treelock;
	// On the forget list (remember > 0) and since when.
	fuse_node *forget_prev;
	fuse_node *forget_next;
	timespec forget_time;
	char short_name[32];
};

namespace orvelfs3 {

inline constexpr int32_t kTreelockWrite = -1;
inline constexpr int32_t kTreelockWaitOffset = INT32_MIN;
inline constexpr uint64_t kRootId = 1;
inline constexpr uint64_t kUnknownIno = 0xFFFFFFFFu;

} // namespace orvelfs3
