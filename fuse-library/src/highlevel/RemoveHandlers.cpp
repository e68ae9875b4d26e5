// High-level handlers that remove or move names: UNLINK, RMDIR and RENAME,
// and the hiding of open files whose name goes away.
#include "RemoveHandlers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvelfs3 {
namespace {

constexpr int kHideAttempts = 10;

bool entryIsOpen(fuse_instance *f, fuse_ino_t dir, const char *name)
{
	std::lock_guard guard(f->lock);
	return f->nodes->isOpen(dir, name);
}

// Renames the open entry (dir, name) at path to a free hidden name in the
// same directory and marks its node hidden. 0 or -EBUSY (or the file
// system's rename error).
int hide(fuse_instance *f, fuse_ino_t dir, const char *name, const char *path)
{
	char hidden[64];
	HeldPath hiddenPath;
	bool free = false;
	for (int attempt = 0; attempt < kHideAttempts && !free; attempt++) {
		{
			std::lock_guard guard(f->lock);
			const fuse_node *node = f->nodes->child(dir, name);
			if (!node)
				return -EBUSY;
			do {
				f->hidden_counter++;
				std::snprintf(hidden, sizeof(hidden), ".fuse_hidden%08x%08x",
					      static_cast<unsigned>(node->nodeid & 0xFFFFFFFFu), f->hidden_counter);
			} while (f->nodes->child(dir, hidden));
			if (tryGetPath(f, dir, hidden, false, false, hiddenPath) != 0)
				return -EBUSY;
		}
		int err;
		if (f->fs->darwin) {
			fuse_darwin_attr_record attr;
			std::memset(&attr, 0, sizeof(attr));
			err = fuse_fs_getattr_darwin(f->fs, hiddenPath.c_str(), &attr, nullptr);
		} else {
			struct stat attr;
			std::memset(&attr, 0, sizeof(attr));
			err = fuse_fs_getattr(f->fs, hiddenPath.c_str(), &attr, nullptr);
		}
		if (err == -ENOENT)
			free = true;
		else if (err != 0)
			return -EBUSY;
	}
	if (!free)
		return -EBUSY;
	int err = fuse_fs_rename(f->fs, path, hiddenPath.c_str(), 0);
	if (err == 0) {
		std::lock_guard guard(f->lock);
		err = f->nodes->rename(dir, name, dir, hidden, true);
	}
	return err;
}

} // namespace

void libUnlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	int err = takePath(f, parent, name, true, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	frame.arm();
	if (!f->config.remove_immediately && entryIsOpen(f, parent, name)) {
		err = hide(f, parent, name, path.c_str());
		if (err == 0 && path.wnode) {
			// the last handle may have gone while the name was being hidden
			HeldPath hiddenPath;
			bool closed = false;
			{
				std::lock_guard guard(f->lock);
				if (path.wnode->open_count == 0 && path.wnode->hidden) {
					closed = tryGetPath(f, path.wnode->nodeid, nullptr, false, false, hiddenPath) == 0;
				}
			}
			if (closed && fuse_fs_unlink(f->fs, hiddenPath.c_str()) == 0) {
				std::lock_guard guard(f->lock);
				path.wnode->hidden = 0;
				f->nodes->unlinkNode(path.wnode);
			}
		}
	} else {
		err = fuse_fs_unlink(f->fs, path.c_str());
		if (err == 0) {
			std::lock_guard guard(f->lock);
			f->nodes->removeEntry(parent, name);
		}
	}
	frame.disarm();
	releasePath(f, path);
	replyResult(req, err);
}

void libRmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath path;
	int err = takePath(f, parent, name, true, path);
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	frame.arm();
	err = fuse_fs_rmdir(f->fs, path.c_str());
	if (err == 0) {
		std::lock_guard guard(f->lock);
		f->nodes->removeEntry(parent, name);
	}
	frame.disarm();
	releasePath(f, path);
	replyResult(req, err);
}

void libRename(fuse_req_t req, fuse_ino_t olddir, const char *oldname, fuse_ino_t newdir, const char *newname,
	       unsigned int flags)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	HeldPath oldPath;
	HeldPath newPath;
	int err = takePaths(f, olddir, oldname, true, newdir, newname, true, oldPath, newPath);
	if (err == kSameName) {
		// the same entry under both names: nothing to move
		replyResult(req, 0);
		return;
	}
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	frame.arm();
	const bool exchange = (flags & RENAME_EXCHANGE) != 0;
	if (!exchange && !f->config.remove_immediately && entryIsOpen(f, newdir, newname)) {
		// a no-replace rename must leave the open target where it is
		if (flags & RENAME_NOREPLACE)
			err = -EEXIST;
		else
			err = hide(f, newdir, newname, newPath.c_str());
	}
	if (err == 0)
		err = fuse_fs_rename(f->fs, oldPath.c_str(), newPath.c_str(), flags);
	if (err == 0) {
		std::lock_guard guard(f->lock);
		if (exchange)
			err = f->nodes->exchange(olddir, oldname, newdir, newname);
		else
			err = f->nodes->rename(olddir, oldname, newdir, newname, false);
	}
	frame.disarm();
	releasePaths(f, oldPath, newPath);
	replyResult(req, err);
}

} // namespace orvelfs3
