/*
 * Turns node ids into path strings and keeps those paths true with locks on the nodes, all guarded
 * by f->lock. tryGetPath walks from a node up to the root, collecting names and read locks, and
 * undoes its work on failure. When it meets a lock in its way, takePath and takePaths queue a
 * PathWaiter and sleep. Releasing a path unlocks its nodes and then retries the queued requests on
 * their behalf, so a woken thread already has its result. forgetNode sleeps in the same queue but
 * checks its node itself.
 */
#include "Paths.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "../FatalError.h"

namespace orvelfs3 {
namespace {

// One request waiting for its tree locks; lives on the waiting thread's
// stack. Without path1 it is a FORGET waiting for a node to be unlocked.
struct PathWaiter : ListLink {
	std::condition_variable cond;
	uint64_t nodeid1 = 0;
	const char *name1 = nullptr;
	bool wnode1 = false;
	// Points at the caller's HeldPath, which the releasing thread fills in while the owner sleeps.
	HeldPath *path1 = nullptr;
	uint64_t nodeid2 = 0;
	const char *name2 = nullptr;
	bool wnode2 = false;
	HeldPath *path2 = nullptr;
	int err = 0;
	// Set together with err under f->lock. It ends the wait and keeps wakeWaiters from taking the
	// locks a second time before the owner has left the queue.
	bool done = false;
};

// Drops the write lock on wnode, if any, and one read lock on each node from nodeid upwards. The
// walk stops before end, the first node that was not locked; null means up to the root, which
// itself is never locked.
void unlockPath(fuse_instance *f, uint64_t nodeid, fuse_node *wnode, const fuse_node *end)
{
	NodeTable &nodes = *f->nodes;
	// nodes that lost their last reference while locked, child first
	uint64_t unused[8];
	// The first eight ids need no allocation, so the usual release cannot run out of memory.
	size_t unusedCount = 0;
	std::vector<uint64_t> moreUnused;
	auto noteUnused = [&](const fuse_node *node) {
		if (node->treelock != 0 || node->refctr != 0)
			return;
		if (unusedCount < std::size(unused))
			unused[unusedCount++] = node->nodeid;
		else {
			try {
				moreUnused.push_back(node->nodeid);
			} catch (const std::bad_alloc &) {
				// it stays until the instance goes
			}
		}
	};
	if (wnode) {
		if (wnode->treelock != kTreelockWrite)
			fatalError("write node is not write-locked");
		wnode->treelock = 0;
		noteUnused(wnode);
	}
	for (fuse_node *node = nodes.byId(nodeid); node && node != end && node != nodes.root(); node = node->parent) {
		if (node->treelock == 0 || node->treelock == kTreelockWaitOffset || node->treelock == kTreelockWrite)
			fatalError("releasing a node that holds no read lock");
		// Readers under a waiting writer count up from the offset: two readers go from offset + 2
		// to offset + 1 and then to 0. The last step drops the mark too, so the writer's retry
		// finds the node free.
		if (node->treelock == kTreelockWaitOffset + 1)
			node->treelock = 0;
		else
			node->treelock--;
		noteUnused(node);
	}
	// by id: deleting a child may already have taken its parent with it
	for (size_t i = 0; i < unusedCount; i++)
		nodes.reap(unused[i]);
	for (uint64_t id : moreUnused)
		nodes.reap(id);
}

void trace(fuse_instance *f, const char *step, uint64_t nodeid, const char *name, bool wnode)
{
	if (!f->config.debug)
		return;
	if (wnode && name) {
		if (const fuse_node *child = f->nodes->child(nodeid, name)) {
			fuse_log(FUSE_LOG_DEBUG, "%s %llu (w)\n", step, static_cast<unsigned long long>(child->nodeid));
			return;
		}
	}
	fuse_log(FUSE_LOG_DEBUG, "%s %llu\n", step, static_cast<unsigned long long>(nodeid));
}

// "/" followed by the components from the root down; the root alone is "/".
void joinPath(const std::vector<const char *> &parts, std::string &out)
{
	// Each part takes its length plus a slash, so the names c and b, collected from the leaf
	// upwards, need 4 bytes and are written in reverse as /b/c.
	size_t total = parts.empty() ? 1 : 0;
	for (const char *part : parts)
		total += 1 + std::strlen(part);
	out.resize(total);
	char *at = out.data();
	at[0] = '/';
	for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
		const size_t len = std::strlen(*part);
		*at++ = '/';
		std::memcpy(at, *part, len);
		at += len;
	}
}

bool isAncestorOrSelf(const fuse_node *ancestor, const fuse_node *node)
{
	for (; node; node = node->parent) {
		if (node == ancestor)
			return true;
	}
	return false;
}

// A rename or exchange whose paths overlap: taking the second path's locks
// would wait for the first path's own write lock for ever.
int overlap(fuse_instance *f, uint64_t nodeid1, const char *name1, uint64_t nodeid2, const char *name2)
{
	NodeTable &nodes = *f->nodes;
	const fuse_node *first = name1 ? nodes.child(nodeid1, name1) : nullptr;
	const fuse_node *second = name2 ? nodes.child(nodeid2, name2) : nullptr;
	if (first && first == second)
		return kSameName;
	// Moving /a to a name inside /a/b ends here, because a lies on the parent chain of the second
	// directory.
	if (first && isAncestorOrSelf(first, nodes.byId(nodeid2)))
		return -EINVAL;
	if (second && isAncestorOrSelf(second, nodes.byId(nodeid1)))
		return -EINVAL;
	return 0;
}

int tryGetPaths(fuse_instance *f, uint64_t nodeid1, const char *name1, bool w1, uint64_t nodeid2,
		const char *name2, bool w2, HeldPath &out1, HeldPath &out2)
{
	// Two read-only paths can share nodes freely, so overlap matters only when a write lock is
	// wanted.
	if (w1 || w2) {
		if (const int res = overlap(f, nodeid1, name1, nodeid2, name2); res != 0)
			return res;
	}
	int err = tryGetPath(f, nodeid1, name1, w1, true, out1);
	if (err)
		return err;
	err = tryGetPath(f, nodeid2, name2, w2, true, out2);
	if (err) {
		// Both paths or neither: a request that has to wait keeps no locks from its first path, so
		// it cannot block others meanwhile.
		unlockPath(f, nodeid1, out1.wnode, nullptr);
		out1 = HeldPath{};
	}
	return err;
}

void wakeWaiters(fuse_instance *f)
{
	// Goes in queue order, but a request that is still blocked is passed over and later ones get
	// their turn. Waiters leave the queue themselves, under the same lock, so the list does not
	// change during the walk.
	for (ListLink *link = f->path_waiters.next; link != &f->path_waiters; link = link->next) {
		auto *w = static_cast<PathWaiter *>(link);
		if (!w->path1) {
			const fuse_node *node = f->nodes->byId(w->nodeid1);
			// A forget is only woken, not settled; it tests its node again on its own.
			if (!node || node->treelock == 0)
				w->cond.notify_one();
			continue;
		}
		if (w->done)
			continue;
		int err;
		if (w->path2)
			err = tryGetPaths(f, w->nodeid1, w->name1, w->wnode1, w->nodeid2, w->name2, w->wnode2, *w->path1,
					  *w->path2);
		else
			err = tryGetPath(f, w->nodeid1, w->name1, w->wnode1, true, *w->path1);
		if (err == -EAGAIN)
			continue;
		w->err = err;
		w->done = true;
		w->cond.notify_one();
	}
}

// Queues the request and waits until wakeWaiters settled it.
int waitForPaths(fuse_instance *f, std::unique_lock<std::mutex> &guard, PathWaiter &w)
{
	const bool two = w.path2 != nullptr;
	trace(f, two ? "QUEUE PATH1" : "QUEUE PATH", w.nodeid1, w.name1, w.wnode1);
	if (two)
		trace(f, "      PATH2", w.nodeid2, w.name2, w.wnode2);
	f->path_waiters.append(&w);
	// The predicate guards against spurious wake-ups. Once done is set, the locks are already held
	// in this request's name.
	w.cond.wait(guard, [&] { return w.done; });
	w.unlink();
	trace(f, two ? "DEQUEUE PATH1" : "DEQUEUE PATH", w.nodeid1, w.name1, w.wnode1);
	if (two)
		trace(f, "        PATH2", w.nodeid2, w.name2, w.wnode2);
	return w.err;
}

} // namespace

int tryGetPath(fuse_instance *f, uint64_t nodeid, const char *name, bool wantWnode, bool needLock, HeldPath &out)
{
	NodeTable &nodes = *f->nodes;
	out = HeldPath{};
	out.nodeid = nodeid;
	fuse_node *wnode = nullptr;
	if (wantWnode && name) {
		wnode = nodes.child(nodeid, name);
		if (wnode) {
			// A write lock needs the node entirely free. Returning at once is right here, since
			// nothing has been locked yet.
			if (wnode->treelock != 0) {
				// keep new readers out so the writer is not starved
				if (wnode->treelock > 0)
					wnode->treelock += kTreelockWaitOffset;
				return -EAGAIN;
			}
			wnode->treelock = kTreelockWrite;
		}
	}
	std::vector<const char *> parts;
	int err = 0;
	fuse_node *stop = nullptr;
	fuse_node *node = nodes.byId(nodeid);
	fuse_node *at = node;
	bool walked = false;
	try {
		if (name)
			parts.push_back(name);
		if (!node)
			err = -ESTALE;
		for (; !err && at != nodes.root(); at = at->parent) {
			// Below the root, a node without a name or parent has lost its place in the tree, so
			// no path leads to it.
			if (!at->name || !at->parent) {
				err = -ESTALE;
				stop = at;
				break;
			}
			parts.push_back(at->name);
			if (needLock) {
				// Negative means write-locked or claimed by a waiting writer; new readers stay out
				// in both cases.
				if (at->treelock < 0) {
					err = -EAGAIN;
					stop = at;
					break;
				}
				at->treelock++;
			}
		}
		// From here on the whole chain is locked, so a failure in joinPath must unlock all of it.
		walked = true;
		if (!err)
			joinPath(parts, out.text);
	} catch (const std::bad_alloc &) {
		err = -ENOMEM;
		// the node the walk stopped at was not locked yet
		stop = walked ? nullptr : at;
	}
	if (err) {
		if (needLock) {
			// With an unknown nodeid there is no chain to walk, and at most the write lock is left
			// to undo.
			if (node)
				unlockPath(f, nodeid, wnode, stop);
			else if (wnode)
				unlockPath(f, 0, wnode, nullptr);
		}
		out = HeldPath{};
		return err;
	}
	out.wnode = wnode;
	out.held = true;
	out.locked = needLock;
	return 0;
}

int takePath(fuse_instance *f, uint64_t nodeid, const char *name, bool writeLock, HeldPath &out)
{
	std::unique_lock guard(f->lock);
	int err = tryGetPath(f, nodeid, name, writeLock, true, out);
	if (err == -EAGAIN) {
		PathWaiter w;
		w.nodeid1 = nodeid;
		w.name1 = name;
		w.wnode1 = writeLock;
		w.path1 = &out;
		err = waitForPaths(f, guard, w);
	}
	return err;
}

int takePaths(fuse_instance *f, uint64_t nodeid1, const char *name1, bool writeLock1, uint64_t nodeid2,
	      const char *name2, bool writeLock2, HeldPath &out1, HeldPath &out2)
{
	std::unique_lock guard(f->lock);
	int err = tryGetPaths(f, nodeid1, name1, writeLock1, nodeid2, name2, writeLock2, out1, out2);
	if (err == -EAGAIN) {
		PathWaiter w;
		w.nodeid1 = nodeid1;
		w.name1 = name1;
		w.wnode1 = writeLock1;
		w.path1 = &out1;
		w.nodeid2 = nodeid2;
		w.name2 = name2;
		w.wnode2 = writeLock2;
		w.path2 = &out2;
		err = waitForPaths(f, guard, w);
	}
	return err;
}

int takePathNullOk(fuse_instance *f, uint64_t nodeid, HeldPath &out)
{
	out = HeldPath{};
	if (f->config.nullpath_ok)
		return 0;
	const int err = takePath(f, nodeid, nullptr, false, out);
	// A removed node counts as success with nothing held, so c_str() gives null and releasePath
	// has nothing to unlock.
	return err == -ESTALE ? 0 : err;
}

void releasePath(fuse_instance *f, HeldPath &path)
{
	if (path.held && path.locked) {
		std::lock_guard guard(f->lock);
		unlockPath(f, path.nodeid, path.wnode, nullptr);
		if (!f->path_waiters.empty())
			wakeWaiters(f);
	}
	// Resetting the path makes a second release harmless.
	path = HeldPath{};
}

void releasePaths(fuse_instance *f, HeldPath &path1, HeldPath &path2)
{
	{
		std::lock_guard guard(f->lock);
		if (path1.held && path1.locked)
			unlockPath(f, path1.nodeid, path1.wnode, nullptr);
		if (path2.held && path2.locked)
			unlockPath(f, path2.nodeid, path2.wnode, nullptr);
		// One pass after both paths are unlocked, so a waiter that needs nodes from each can
		// succeed in it.
		if (!f->path_waiters.empty())
			wakeWaiters(f);
	}
	path1 = HeldPath{};
	path2 = HeldPath{};
}

void forgetNode(fuse_instance *f, uint64_t nodeid, uint64_t count)
{
	if (nodeid == kRootId)
		return;
	std::unique_lock guard(f->lock);
	fuse_node *node = f->nodes->byId(nodeid);
	if (!node)
		return;
	// Waits only if this forget would use up the last lookups, as deleting a locked node would
	// break the path that holds it.
	if (node->nlookup <= count && node->treelock != 0) {
		PathWaiter w;
		w.nodeid1 = nodeid;
		if (f->config.debug)
			fuse_log(FUSE_LOG_DEBUG, "%s %llu\n", "QUEUE PATH (forget)", static_cast<unsigned long long>(nodeid));
		f->path_waiters.append(&w);
		do {
			w.cond.wait(guard);
			// The node may be deleted while the lock is released in the wait, so the old pointer
			// is not used again.
			node = f->nodes->byId(nodeid);
		} while (node && node->nlookup <= count && node->treelock != 0);
		w.unlink();
		if (f->config.debug)
			fuse_log(FUSE_LOG_DEBUG, "%s %llu\n", "DEQUEUE_PATH (forget)",
				 static_cast<unsigned long long>(nodeid));
		if (!node)
			return;
	}
	f->nodes->forget(node, count);
}

} // namespace orvelfs3
