// Node memory: page-sized slabs with free lists of their own, so taking and
// giving back a node never calls the general allocator, and a slab that
// empties goes back to the system at once.
#pragma once

#include <cstddef>

#include "../ListLink.h"
#include "Node.h"

namespace orvelfs3 {

class NodeSlabs {
public:
	explicit NodeSlabs(size_t pageSize);
	~NodeSlabs();
	NodeSlabs(const NodeSlabs &) = delete;
	NodeSlabs &operator=(const NodeSlabs &) = delete;

	// A zeroed node, or null when no page can be mapped.
	fuse_node *take();
	void give(fuse_node *node);
	bool empty() const { return partial_.empty() && full_.empty(); }

private:
	struct FreeNode {
		FreeNode *next;
	};
	struct Slab : ListLink {
		FreeNode *free = nullptr;
		size_t used = 0;
	};

	Slab *slabOf(fuse_node *node) const;
	static size_t headerSize();
	void unmap(Slab *slab);

	size_t pageSize_;
	ListLink partial_;
	ListLink full_;
};

} // namespace orvelfs3
