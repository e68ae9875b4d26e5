/*
 * Hands out nodes from mmapped pages, each with a header at its start and a free list threaded
 * through its unused nodes. Slabs with a free node sit on partial_, those without on full_; take
 * and give move them between the two. A slab whose last node comes back is unmapped at once.
 */
#include "NodeSlabs.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>

#include "../FatalError.h"
#include "orvelfs3/fuse_log.h"

namespace orvelfs3 {

NodeSlabs::NodeSlabs(size_t pageSize) : pageSize_(pageSize)
{
	if (headerSize() + sizeof(fuse_node) > pageSize_)
		fatalError("page too small for a node slab");
}

NodeSlabs::~NodeSlabs()
{
	while (!partial_.empty())
		unmap(static_cast<Slab *>(partial_.next));
	while (!full_.empty())
		unmap(static_cast<Slab *>(full_.next));
}

size_t NodeSlabs::headerSize()
{
	// Rounds up to the node alignment: 35 bytes at alignment 8 give 42 / 8 * 8 = 40.
	return (sizeof(Slab) + alignof(fuse_node) - 1) / alignof(fuse_node) * alignof(fuse_node);
}

NodeSlabs::Slab *NodeSlabs::slabOf(fuse_node *node) const
{
	// Works because mmap returns page-aligned memory and the page size is a power of two: with
	// 4096, 0x7012A8 leads to 0x701000.
	return reinterpret_cast<Slab *>(reinterpret_cast<uintptr_t>(node) & ~(uintptr_t{pageSize_} - 1));
}

void NodeSlabs::unmap(Slab *slab)
{
	// The header lies inside the page, so it must leave its list before the memory goes.
	slab->unlink();
	slab->~Slab();
	if (munmap(slab, pageSize_) != 0)
		fuse_log(FUSE_LOG_WARNING, "fuse warning: munmap(%p) failed\n", static_cast<void *>(slab));
}

fuse_node *NodeSlabs::take()
{
	if (partial_.empty()) {
		void *page = mmap(nullptr, pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (page == MAP_FAILED)
			return nullptr;
		Slab *slab = new (page) Slab();
		// the last node ends at the end of the page
		const size_t count = (pageSize_ - headerSize()) / sizeof(fuse_node);
		char *first = static_cast<char *>(page) + pageSize_ - count * sizeof(fuse_node);
		FreeNode **tail = &slab->free;
		for (size_t i = 0; i < count; i++) {
			auto *free = reinterpret_cast<FreeNode *>(first + i * sizeof(fuse_node));
			free->next = nullptr;
			*tail = free;
			tail = &free->next;
		}
		partial_.append(slab);
	}
	Slab *slab = static_cast<Slab *>(partial_.next);
	FreeNode *free = slab->free;
	slab->free = free->next;
	slab->used++;
	if (!slab->free) {
		slab->unlink();
		full_.append(slab);
	}
	auto *node = reinterpret_cast<fuse_node *>(free);
	// A reused node still holds old fields and the free-list link.
	std::memset(static_cast<void *>(node), 0, sizeof(fuse_node));
	return node;
}

void NodeSlabs::give(fuse_node *node)
{
	Slab *slab = slabOf(node);
	if (slab->used == 0)
		fatalError("node given back to a slab that has none out");
	slab->used--;
	if (slab->used == 0) {
		unmap(slab);
		return;
	}
	// No free node means the slab is on full_; test this before the push below makes the list
	// non-empty.
	if (!slab->free) {
		slab->unlink();
		partial_.append(slab);
	}
	auto *free = reinterpret_cast<FreeNode *>(node);
	free->next = slab->free;
	slab->free = free;
}

} // namespace orvelfs3
