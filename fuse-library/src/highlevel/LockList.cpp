/*
 * Keeps a node's locks in one linked list, where each owner's records are ordered by start and do
 * not overlap, while different owners' records may interleave. recordLock edits the owner's
 * records in one pass and inserts the new one where the walk stopped; findConflict only reads the
 * list, and freeLocks empties it.
 */
#include "LockList.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <new>

namespace orvelfs3 {

// Tests the limit by subtraction so that the sum cannot overflow. A start of 100 with len 10 gives
// 109.
int64_t lockEnd(int64_t start, int64_t len)
{
	if (len <= 0 || start > kLockToEnd - (len - 1))
		return kLockToEnd;
	return start + (len - 1);
}

const fuse_lock_record *findConflict(const fuse_node *node, const fuse_lock_record &lock)
{
	for (const fuse_lock_record *l = node->locks; l; l = l->next) {
		if (l->owner == lock.owner)
			continue;
		if (l->start <= lock.end && lock.start <= l->end && (l->type == F_WRLCK || lock.type == F_WRLCK))
			return l;
	}
	return nullptr;
}

int recordLock(fuse_node *node, const fuse_lock_record &lock)
{
	const bool wholeUnlock = lock.type == F_UNLCK && lock.start == 0 && lock.end == kLockToEnd;
	// Both records are allocated before the list is touched: one for the new range, one for the
	// tail of a split. A whole-file unlock needs neither, so it cannot fail.
	std::unique_ptr<fuse_lock_record> spare1;
	std::unique_ptr<fuse_lock_record> spare2;
	if (!wholeUnlock) {
		spare1.reset(new (std::nothrow) fuse_lock_record{});
		spare2.reset(new (std::nothrow) fuse_lock_record{});
		if (!spare1 || !spare2)
			return -ENOMEM;
	}
	int64_t start = lock.start;
	int64_t end = lock.end;
	fuse_lock_record **at = &node->locks;
	while (fuse_lock_record *l = *at) {
		if (l->owner != lock.owner) {
			at = &l->next;
			continue;
		}
		if (l->type == lock.type) {
			// adjacent ranges of one type join; start - 1 and end + 1 stay in
			// range because start >= 0 and a range to the end has no right side
			if (l->end < start - 1) {
				at = &l->next;
				continue;
			}
			if (end != kLockToEnd && end < l->start - 1)
				break;
			if (l->start <= start && end <= l->end)
				return 0;
			if (l->start < start)
				start = l->start;
			if (l->end > end)
				end = l->end;
			*at = l->next;
			delete l;
			continue;
		}
		if (l->end < start) {
			at = &l->next;
			continue;
		}
		if (end < l->start)
			break;
		if (start <= l->start && l->end <= end) {
			*at = l->next;
			delete l;
			continue;
		}
		if (l->start < start && l->end <= end) {
			l->end = start - 1;
			at = &l->next;
			continue;
		}
		if (start <= l->start) {
			// begins inside, ends after: cut its front
			l->start = end + 1;
			break;
		}
		// begins before and ends after: split around the new range
		fuse_lock_record *tail = spare2.release();
		*tail = *l;
		// Unlocking 40 to 59 inside 0 to 99 leaves 0 to 39 and 60 to 99.
		tail->start = end + 1;
		tail->next = l->next;
		l->end = start - 1;
		l->next = tail;
		at = &l->next;
		break;
	}
	if (lock.type != F_UNLCK) {
		fuse_lock_record *added = spare1.release();
		*added = lock;
		added->start = start;
		added->end = end;
		added->next = *at;
		*at = added;
	}
	return 0;
}

void freeLocks(fuse_node *node)
{
	while (fuse_lock_record *l = node->locks) {
		node->locks = l->next;
		delete l;
	}
}

} // namespace orvelfs3
