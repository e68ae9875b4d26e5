// The nodes the peer knows, by id and by (parent, name). Not locked: the
// instance's lock guards every call.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NodeHash.h"
#include "NodeSlabs.h"

namespace orvelfs3 {

struct NodeIdHash {
	uint64_t operator()(const fuse_node *node) const;
};

struct NodeNameHash {
	uint64_t operator()(const fuse_node *node) const;
};

// Now on the clock every node time is taken from.
timespec nodeClock();

class NodeTable {
public:
	// remember: 0 forget with the peer, -1 never, > 0 keep that many
	// seconds.
	NodeTable(int remember, bool debug, size_t pageSize);
	~NodeTable();
	NodeTable(const NodeTable &) = delete;
	NodeTable &operator=(const NodeTable &) = delete;

	// The file system's init may change these.
	void setSettings(int remember, bool debug)
	{
		remember_ = remember;
		debug_ = debug;
	}

	// Makes the root (id 1, one lookup); false when memory is short.
	bool createRoot();
	fuse_node *root() const { return root_; }

	fuse_node *byId(uint64_t id) const;
	// The node named so, by its own name or by a link made to it.
	fuse_node *child(uint64_t parent, std::string_view name) const;
	// The child's node id, or the unknown inode number.
	uint64_t childId(uint64_t parent, std::string_view name) const;
	// Whether removing the name would take the last name of an open file.
	bool isOpen(uint64_t parent, std::string_view name) const;

	// The node an entry reply names, with one lookup added: the existing
	// child, a new node, or with no name the parent itself. Null when memory
	// is short or the parent is unknown.
	fuse_node *entryNode(uint64_t parent, const char *name);

	// Gives back count lookups of a node that is not tree-locked; a count
	// above what the node has is taken as all of them.
	void forget(fuse_node *node, uint64_t count);
	void unref(fuse_node *node);
	// Deletes the node with that id if nothing refers to it or locks it
	// any more.
	void reap(uint64_t id);
	// The node loses its name (unlink, rmdir, or replaced by a rename); one
	// with links left takes one of them as its name.
	void unlinkNode(fuse_node *node);
	void removeEntry(uint64_t parent, std::string_view name);

	// The file system linked the node under another name: that name leads
	// to the same node (one file is one node for the peer). False when
	// memory is short or the directory is unknown.
	bool addLink(fuse_node *node, uint64_t parent, std::string_view name);
	size_t linkCount() const { return links_.size(); }

	// 0, -EBUSY (hide found the new name taken) or -ENOMEM.
	int rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent, std::string_view newName,
		   bool hide);
	int exchange(uint64_t parent1, std::string_view name1, uint64_t parent2, std::string_view name2);

	// Drops remembered nodes whose time is up; seconds until the next run.
	int cleanCache(timespec now);

	// Calls fn for every node, the root included; fn must not change the
	// table.
	template <class Fn> void forEach(Fn fn) const { ids_.forEach(fn); }

	uint64_t lastId() const { return lastId_; }
	uint32_t generation() const { return generation_; }
	// Ids are handed out after this one next (the counter is 32 bits wide).
	void setLastId(uint64_t id) { lastId_ = id; }
	size_t idTableSize() const { return ids_.size(); }
	size_t nameTableSize() const { return names_.size(); }
	size_t nodeCount() const { return ids_.used(); }
	bool slabsEmpty() const { return slabs_.empty(); }

	// Frees every node at teardown.
	void clear();

	// Nodes on the forget list, oldest first.
	fuse_node *forgetFirst() const { return forgetHead_; }

private:
	// A further name of a node; its directory holds a reference for it.
	struct LinkName {
		uint64_t parent;
		std::string name;
		bool operator==(const LinkName &) const = default;
	};
	struct LinkNameHash {
		size_t operator()(const LinkName &l) const;
	};

	// The node whose own name this is, or the node linked under it.
	fuse_node *named(uint64_t parent, std::string_view name) const;
	fuse_node *linked(uint64_t parent, std::string_view name) const;
	// Drops the link (parent, name); false when there is none.
	bool dropLink(uint64_t parent, std::string_view name);
	void dropLinksOf(fuse_node *node);

	uint64_t nextId();
	bool setName(fuse_node *node, std::string_view name);
	bool insertName(fuse_node *node, uint64_t parent, std::string_view name);
	void removeName(fuse_node *node);
	void freeName(fuse_node *node);
	void deleteNode(fuse_node *node);
	void addLookup(fuse_node *node);
	void forgetListAppend(fuse_node *node);
	void forgetListRemove(fuse_node *node);
	bool onForgetList(const fuse_node *node) const;

	int remember_;
	bool debug_;
	NodeSlabs slabs_;
	NodeHash<&fuse_node::next_by_name, NodeNameHash> names_;
	NodeHash<&fuse_node::next_by_id, NodeIdHash> ids_;
	fuse_node *root_ = nullptr;
	uint64_t lastId_ = 0;
	uint32_t generation_ = 0;
	fuse_node *forgetHead_ = nullptr;
	fuse_node *forgetTail_ = nullptr;
	// Hard links are rare: kept beside the nodes, not in them.
	std::unordered_map<LinkName, fuse_node *, LinkNameHash> links_;
	std::unordered_map<const fuse_node *, std::vector<LinkName>> linksOf_;
};

} // namespace orvelfs3
