/*
 * Keeps nodes in two hash tables, by id and by parent and name, with hard links in side maps. A
 * node lives on its refctr: holding lookups counts one in total, and every child name or link
 * counts one for its directory. At zero, with no tree lock, deleteNode takes it out of the tables
 * and drops its parent's reference, which may delete further up. With remember set, new nodes get
 * an extra lookup owned by the table; for a positive value, cleanCache gives it back once the
 * node's time on the forget list is up.
 */
#include "NodeTable.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "../FatalError.h"
#include "LockList.h"
#include "orvelfs3/fuse_log.h"

namespace orvelfs3 {
namespace {

uint64_t nameHash(uint64_t parent, std::string_view name)
{
	// Seeding with the parent id spreads equal names in different directories. Parent 1 and "ab"
	// give 1 * 31 + 97 = 128, then 128 * 31 + 98 = 4066.
	uint64_t h = parent;
	for (char c : name)
		h = h * 31 + static_cast<unsigned char>(c);
	return h;
}

// Room of its own for a name that does not fit the node's inline buffer.
char *storeName(char (&inline_)[32], std::string_view text)
{
	char *to = inline_;
	// The terminator needs a byte too: 31 bytes still fit inline, 32 go to the heap. freeName
	// tells the two apart by comparing the pointer with short_name.
	if (text.size() >= sizeof(inline_)) {
		to = static_cast<char *>(std::malloc(text.size() + 1));
		if (!to)
			return nullptr;
	}
	std::memcpy(to, text.data(), text.size());
	to[text.size()] = '\0';
	return to;
}

std::atomic<bool> realtimeClock{false};

} // namespace

uint64_t NodeIdHash::operator()(const fuse_node *node) const
{
	// byId repeats this expression to pick its chain, so the two must change together.
	return static_cast<uint32_t>(node->nodeid * 0x9E3779B1u);
}

uint64_t NodeNameHash::operator()(const fuse_node *node) const
{
	return nameHash(node->parent->nodeid, node->name);
}

timespec nodeClock()
{
	timespec now{};
	if (!realtimeClock.load(std::memory_order_relaxed)) {
		if (clock_gettime(CLOCK_MONOTONIC, &now) == 0)
			return now;
		if (errno != EINVAL) {
			perror("fuse: clock_gettime");
			std::abort();
		}
		// EINVAL means there is no monotonic clock. The switch is permanent, so later times all
		// come from the realtime clock and stay comparable.
		realtimeClock = true;
	}
	if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
		perror("fuse: clock_gettime");
		std::abort();
	}
	return now;
}

NodeTable::NodeTable(int remember, bool debug, size_t pageSize)
	: remember_(remember), debug_(debug), slabs_(pageSize)
{
}

NodeTable::~NodeTable()
{
	clear();
}

void NodeTable::clear()
{
	// Nodes are collected first because giving one back overwrites or unmaps the chain links that
	// forEach still has to follow.
	std::vector<fuse_node *> all;
	all.reserve(ids_.used());
	ids_.forEach([&](fuse_node *node) { all.push_back(node); });
	for (fuse_node *node : all) {
		freeLocks(node);
		freeName(node);
		slabs_.give(node);
	}
	// the tables still point at freed nodes: start them over
	links_.clear();
	linksOf_.clear();
	names_ = {};
	ids_ = {};
	root_ = nullptr;
	forgetHead_ = forgetTail_ = nullptr;
}

bool NodeTable::createRoot()
{
	fuse_node *root = slabs_.take();
	if (!root)
		return false;
	// The root has a name but no parent and is never put in names_; removeName relies on the null
	// parent to leave it alone.
	root->name = root->short_name;
	std::memcpy(root->short_name, "/", 2);
	root->nodeid = kRootId;
	root->nlookup = 1;
	root->refctr = 1;
	ids_.insert(root);
	root_ = root;
	return true;
}

fuse_node *NodeTable::byId(uint64_t id) const
{
	for (fuse_node *node = ids_.chain(static_cast<uint32_t>(id * 0x9E3779B1u)); node; node = node->next_by_id) {
		if (node->nodeid == id)
			return node;
	}
	return nullptr;
}

fuse_node *NodeTable::child(uint64_t parent, std::string_view name) const
{
	fuse_node *node = named(parent, name);
	return node ? node : linked(parent, name);
}

fuse_node *NodeTable::named(uint64_t parent, std::string_view name) const
{
	// names are bytes: spellings that differ only in Unicode composition
	// are different files
	for (fuse_node *node = names_.chain(nameHash(parent, name)); node; node = node->next_by_name) {
		if (node->parent->nodeid == parent && name == node->name)
			return node;
	}
	return nullptr;
}

uint64_t NodeTable::childId(uint64_t parent, std::string_view name) const
{
	const fuse_node *node = child(parent, name);
	// nextId skips 0xFFFFFFFF, so the unknown number cannot be mistaken for an id it handed out.
	return node ? node->nodeid : kUnknownIno;
}

bool NodeTable::isOpen(uint64_t parent, std::string_view name) const
{
	// a file with another name stays reachable: nothing to hide
	const fuse_node *node = named(parent, name);
	return node && node->open_count > 0 && !linksOf_.contains(node);
}

size_t NodeTable::LinkNameHash::operator()(const LinkName &l) const
{
	return static_cast<size_t>(nameHash(l.parent, l.name));
}

fuse_node *NodeTable::linked(uint64_t parent, std::string_view name) const
{
	if (links_.empty())
		return nullptr;
	const auto found = links_.find(LinkName{parent, std::string(name)});
	return found == links_.end() ? nullptr : found->second;
}

bool NodeTable::addLink(fuse_node *node, uint64_t parent, std::string_view name)
{
	if (child(parent, name) == node)
		return true;
	// a name the table still knows for another node is gone on the file system
	removeEntry(parent, name);
	// Looked up only after removeEntry, which can drop references and delete directories.
	fuse_node *dir = byId(parent);
	if (!dir)
		return false;
	try {
		LinkName key{parent, std::string(name)};
		std::vector<LinkName> &mine = linksOf_[node];
		mine.push_back(key);
		try {
			links_.emplace(std::move(key), node);
		} catch (const std::bad_alloc &) {
			mine.pop_back();
			if (mine.empty())
				linksOf_.erase(node);
			return false;
		}
	} catch (const std::bad_alloc &) {
		return false;
	}
	// Taken only once both maps hold the link, so the failure paths have no reference to undo.
	// dropLink, dropLinksOf and unlinkNode give it back.
	dir->refctr++;
	return true;
}

bool NodeTable::dropLink(uint64_t parent, std::string_view name)
{
	if (links_.empty())
		return false;
	const auto found = links_.find(LinkName{parent, std::string(name)});
	if (found == links_.end())
		return false;
	const fuse_node *node = found->second;
	// Copied because erasing the entry destroys the key that the second map still has to be
	// searched with.
	const LinkName key = found->first;
	links_.erase(found);
	if (auto mine = linksOf_.find(node); mine != linksOf_.end()) {
		std::erase(mine->second, key);
		if (mine->second.empty())
			linksOf_.erase(mine);
	}
	if (fuse_node *dir = byId(parent))
		unref(dir);
	return true;
}

void NodeTable::dropLinksOf(fuse_node *node)
{
	const auto mine = linksOf_.find(node);
	if (mine == linksOf_.end())
		return;
	// The keys are moved out and the entry erased before any unref, since deleting a directory can
	// come back into this method and change linksOf_.
	const std::vector<LinkName> keys = std::move(mine->second);
	linksOf_.erase(mine);
	for (const LinkName &key : keys) {
		links_.erase(key);
		if (fuse_node *dir = byId(key.parent))
			unref(dir);
	}
}

uint64_t NodeTable::nextId()
{
	// Ids are 32 bits wide and wrap: after 0xFFFFFFFE, both 0xFFFFFFFF and 0 are skipped, and
	// passing 0 raises the generation, so a reused id differs from its earlier use by generation.
	// Ids still in the table are passed over, such as the root's 1.
	for (;;) {
		const uint32_t id = static_cast<uint32_t>(lastId_) + 1;
		lastId_ = id;
		if (id == 0xFFFFFFFFu)
			continue;
		if (id == 0) {
			generation_++;
			continue;
		}
		if (!byId(id))
			return id;
	}
}

bool NodeTable::setName(fuse_node *node, std::string_view name)
{
	node->name = storeName(node->short_name, name);
	return node->name != nullptr;
}

void NodeTable::freeName(fuse_node *node)
{
	if (node->name && node->name != node->short_name)
		std::free(node->name);
	node->name = nullptr;
}

bool NodeTable::insertName(fuse_node *node, uint64_t parent, std::string_view name)
{
	fuse_node *dir = byId(parent);
	if (!dir || !setName(node, name))
		return false;
	// No reference is taken until the name is stored, so a failure leaves the directory's count as
	// it was. Parent and name must both be set before the insert, because the hash reads them.
	dir->refctr++;
	node->parent = dir;
	names_.insert(node);
	return true;
}

void NodeTable::removeName(fuse_node *node)
{
	if (!node->name || !node->parent) {
		// the root's name is not in the name table
		return;
	}
	// Must come before the name is freed and the parent cleared, as the chain is found by hashing
	// both.
	if (!names_.remove(node)) {
		fuse_log(FUSE_LOG_ERR, "fuse internal error: unable to unhash node: %llu\n",
			 static_cast<unsigned long long>(node->nodeid));
		fatalError("node missing from its name chain");
	}
	fuse_node *parent = node->parent;
	freeName(node);
	node->parent = nullptr;
	// Last, because this may delete the parent and carry on up the tree.
	unref(parent);
}

void NodeTable::deleteNode(fuse_node *node)
{
	if (debug_)
		fuse_log(FUSE_LOG_DEBUG, "DELETE: %llu\n", static_cast<unsigned long long>(node->nodeid));
	if (node->treelock != 0)
		fatalError("deleting a tree-locked node");
	// Links and name go first: their removal drops references on directories, and the name hash
	// needs the node intact. The slab gets the memory only after both tables have let go.
	dropLinksOf(node);
	removeName(node);
	if (remember_ > 0)
		forgetListRemove(node);
	if (!ids_.remove(node))
		fatalError("node missing from the id table");
	if (node == root_)
		root_ = nullptr;
	freeLocks(node);
	slabs_.give(node);
}

void NodeTable::unref(fuse_node *node)
{
	if (node->refctr <= 0)
		fatalError("node reference count below zero");
	// a node that a running request still has locked goes when its last
	// lock does (see reap)
	if (--node->refctr == 0 && node->treelock == 0)
		deleteNode(node);
}

void NodeTable::reap(uint64_t id)
{
	// Takes an id instead of a pointer, since the node may already be gone by the time its last
	// lock is released.
	fuse_node *node = byId(id);
	if (node && node->refctr == 0 && node->treelock == 0)
		deleteNode(node);
}

void NodeTable::addLookup(fuse_node *node)
{
	// All lookups together count as one reference, so refctr rises only on the step from 0 to 1.
	// forget drops it again when nlookup returns to 0.
	if (node->nlookup == 0)
		node->refctr++;
	node->nlookup++;
}

fuse_node *NodeTable::entryNode(uint64_t parent, const char *name)
{
	fuse_node *node = name ? child(parent, name) : byId(parent);
	if (node) {
		// A single lookup here is the table's own, so the node may be waiting on the forget list;
		// being looked up again ends the wait.
		if (remember_ > 0 && node->nlookup == 1)
			forgetListRemove(node);
		addLookup(node);
		return node;
	}
	if (!name)
		return nullptr;
	node = slabs_.take();
	if (!node)
		return nullptr;
	node->nodeid = nextId();
	node->generation = generation_;
	if (!insertName(node, parent, name)) {
		slabs_.give(node);
		return nullptr;
	}
	// Enters the id table only after naming succeeded, so the failure path above can simply give
	// the memory back. With remember set, a new node ends with nlookup 2 and refctr 1.
	ids_.insert(node);
	if (remember_ != 0)
		addLookup(node); // the table's own, that keeps it past the peer's FORGET
	addLookup(node);
	return node;
}

void NodeTable::forget(fuse_node *node, uint64_t count)
{
	if (node == root_ || count == 0)
		return;
	if (count >= node->nlookup) {
		// only nodes that hold a lookup wait on the forget list
		if (remember_ > 0)
			forgetListRemove(node);
		node->nlookup = 0;
		unref(node);
		return;
	}
	node->nlookup -= count;
	// Only the table's own lookup is left, so the wait starts now: nlookup 3 with a count of 2
	// comes here. Removing before appending avoids a double entry and keeps the list ordered by
	// time.
	if (node->nlookup == 1 && remember_ > 0) {
		forgetListRemove(node);
		forgetListAppend(node);
		node->forget_time = nodeClock();
	}
}

void NodeTable::unlinkNode(fuse_node *node)
{
	// The most recently added link becomes the node's own name. Its directory reference is held
	// until insertName has taken a new one, so the directory cannot vanish in between.
	if (const auto mine = linksOf_.find(node); mine != linksOf_.end()) {
		// the file keeps a name: the node's paths go through that one now
		const LinkName next = mine->second.back();
		mine->second.pop_back();
		if (mine->second.empty())
			linksOf_.erase(mine);
		links_.erase(next);
		fuse_node *dir = byId(next.parent);
		removeName(node);
		if (dir) {
			if (!insertName(node, next.parent, next.name))
				fuse_log(FUSE_LOG_ERR, "fuse: no memory to rename node %llu to its link\n",
					 static_cast<unsigned long long>(node->nodeid));
			unref(dir); // the link's reference
		}
		node->hidden = 0;
		return;
	}
	// the peer may already have given back the extra lookup; the table stays
	// whole either way
	if (remember_ != 0 && node->nlookup > 1)
		node->nlookup--;
	removeName(node);
}

void NodeTable::removeEntry(uint64_t parent, std::string_view name)
{
	// A name is either a link or a node's own; dropping a link leaves the node with its other
	// names.
	if (dropLink(parent, name))
		return;
	if (fuse_node *node = named(parent, name))
		unlinkNode(node);
}

int NodeTable::rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent, std::string_view newName,
		      bool hide)
{
	fuse_node *node = child(oldParent, oldName);
	fuse_node *target = child(newParent, newName);
	// An unknown old name needs no change, nor do two names of the same node.
	if (!node || node == target)
		return 0;
	if (target) {
		if (hide) {
			fuse_log(FUSE_LOG_ERR, "fuse: hidden file got created during hiding\n");
			return -EBUSY;
		}
		removeEntry(newParent, newName);
	}
	// The new link is added before the old one is dropped, so when memory runs out the old link
	// still leads to the node.
	if (named(oldParent, oldName) != node) {
		// a link moves as a link
		if (!addLink(node, newParent, newName))
			return -ENOMEM;
		dropLink(oldParent, oldName);
		return 0;
	}
	// keep the new parent alive while the node is between names
	fuse_node *dir = byId(newParent);
	if (!dir)
		return -ESTALE;
	dir->refctr++;
	removeName(node);
	const bool named = insertName(node, newParent, newName);
	unref(dir);
	if (!named)
		return -ENOMEM;
	if (hide)
		node->hidden = 1;
	return 0;
}

int NodeTable::exchange(uint64_t parent1, std::string_view name1, uint64_t parent2, std::string_view name2)
{
	fuse_node *first = child(parent1, name1);
	fuse_node *second = child(parent2, name2);
	if (first == second)
		return 0;
	fuse_node *dir1 = byId(parent1);
	fuse_node *dir2 = byId(parent2);
	if (!dir1 || !dir2)
		return -ESTALE;
	// Copies, because a view into a node's own name would dangle once removeName frees it.
	const std::string one(name1);
	const std::string two(name2);
	dir1->refctr++;
	dir2->refctr++;
	// each name keeps its kind: a node's own name, or a link
	const bool firstLinked = first && named(parent1, name1) != first;
	const bool secondLinked = second && named(parent2, name2) != second;
	const auto takeName = [&](fuse_node *node, bool isLink, uint64_t parent, const std::string &name) {
		if (isLink)
			dropLink(parent, name);
		else
			removeName(node);
	};
	const auto giveName = [&](fuse_node *node, bool isLink, uint64_t parent, const std::string &name) {
		return isLink ? addLink(node, parent, name) : insertName(node, parent, name);
	};
	// Both names are taken away before either is given, or addLink would find the other node still
	// under that name and remove it. If only one side is known, it moves alone.
	if (first)
		takeName(first, firstLinked, parent1, one);
	if (second)
		takeName(second, secondLinked, parent2, two);
	int res = 0;
	if (first && !giveName(first, firstLinked, parent2, two))
		res = -ENOMEM;
	if (second && !giveName(second, secondLinked, parent1, one))
		res = -ENOMEM;
	unref(dir1);
	unref(dir2);
	return res;
}

int NodeTable::cleanCache(timespec now)
{
	// Oldest first, so the pass stops at the first node whose time is not up: with remember 10,
	// age 10 stays and age 11 goes.
	fuse_node *node = forgetHead_;
	while (node) {
		// Read before the node can be freed. Deletions spreading to its parents cannot free this
		// one, because a listed node still holds a lookup.
		fuse_node *next = node->forget_next;
		const int64_t age = static_cast<int64_t>(now.tv_sec - node->forget_time.tv_sec) +
				    (now.tv_nsec - node->forget_time.tv_nsec) / 1000000000;
		if (age <= remember_)
			break;
		// a directory with named children stays until they go, and a node
		// whose path a request still holds until a pass after it let go
		if (node->refctr <= 1 && node->nlookup <= 1 && node->treelock == 0) {
			node->nlookup = 0;
			removeName(node);
			unref(node);
		}
		node = next;
	}
	if (remember_ < 600)
		return 60;
	if (remember_ >= 36010)
		return 3600;
	// A tenth of the remember time, kept between 60 and 3600 seconds: 1200 gives 120.
	return remember_ / 10;
}

bool NodeTable::onForgetList(const fuse_node *node) const
{
	// The head has no predecessor, so it needs the second test.
	return node->forget_prev || node == forgetHead_;
}

void NodeTable::forgetListAppend(fuse_node *node)
{
	node->forget_next = nullptr;
	node->forget_prev = forgetTail_;
	if (forgetTail_)
		forgetTail_->forget_next = node;
	else
		forgetHead_ = node;
	forgetTail_ = node;
}

void NodeTable::forgetListRemove(fuse_node *node)
{
	if (!onForgetList(node))
		return;
	if (node->forget_prev)
		node->forget_prev->forget_next = node->forget_next;
	else
		forgetHead_ = node->forget_next;
	if (node->forget_next)
		node->forget_next->forget_prev = node->forget_prev;
	else
		forgetTail_ = node->forget_prev;
	node->forget_prev = node->forget_next = nullptr;
}

} // namespace orvelfs3
