// High-level handlers for open directories: OPENDIR, READDIR, READDIRPLUS,
// RELEASEDIR and FSYNCDIR, with the fillers a file system lists through.
#include "DirectoryHandlers.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace orvelfs3 {
namespace {

// The packers of each form.
template <class Form> size_t addEntry(fuse_req_t req, char *buf, size_t size, const char *name,
				      const typename Form::Attr *attr, off_t off)
{
	// packEntry relies on the returned size being what the entry needs, even when that is more
	// than size and the entry was not stored.
	if constexpr (Form::darwin)
		return fuse_add_direntry_darwin(req, buf, size, name, attr, off);
	else
		return fuse_add_direntry(req, buf, size, name, attr, off);
}

template <class Form> size_t addEntryPlus(fuse_req_t req, char *buf, size_t size, const char *name,
					  const typename Form::Entry *e, off_t off)
{
	if constexpr (Form::darwin)
		return fuse_add_direntry_plus_darwin(req, buf, size, name, e, off);
	else
		return fuse_add_direntry_plus(req, buf, size, name, e, off);
}

template <class Form> uint64_t inoOf(const typename Form::Attr &attr)
{
	if constexpr (Form::darwin)
		return attr.ino;
	else
		return attr.st_ino;
}

// Room for wanted_len bytes of answer.
bool growAnswer(DirHandle &dh)
{
	// The buffer only grows, so wanted_len, not answer.size(), is the limit for packing. After a
	// 32768-byte request, one for 4096 bytes returns here and still fills at most 4096.
	if (dh.answer.size() >= dh.wanted_len)
		return true;
	try {
		dh.answer.resize(dh.wanted_len);
	} catch (const std::bad_alloc &) {
		// The error is left in the handle because the filler can only tell the file system to
		// stop; listing() picks it up afterwards.
		dh.error = -ENOMEM;
		return false;
	}
	return true;
}

// The inode number a listed entry reports.
template <class Form> void listedInode(fuse_instance *f, const DirHandle &dh, const char *name, typename Form::Attr &attr)
{
	// The number the file system supplied stays as it is; entryAttributes has already put
	// kUnknownIno where none was given.
	if (f->config.keep_inode_numbers)
		return;
	uint64_t ino = kUnknownIno;
	if (f->config.readdir_inode_lookup) {
		// The node table is shared by the workers, so the child is looked up under the instance's
		// lock.
		std::lock_guard guard(f->lock);
		ino = f->nodes->childId(dh.nodeid, name);
	}
	Form::setIno(attr, ino);
}

bool isDotOrDotDot(const char *name)
{
	return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Gives e a node with one more lookup; the entry is then sent.
template <class Form> int registerEntry(fuse_instance *f, const DirHandle &dh, const char *name, typename Form::Entry &e)
{
	// Held until the return, since node points into the shared table and is read and stamped
	// below.
	std::lock_guard guard(f->lock);
	fuse_node *node = f->nodes->entryNode(dh.nodeid, name);
	if (!node)
		return -ENOMEM;
	e.ino = node->nodeid;
	e.generation = node->generation;
	e.entry_timeout = f->config.entry_timeout;
	e.attr_timeout = f->config.attr_timeout;
	// Comes before applyOverrides, so the cache stamp is taken from the attributes as the file
	// system gave them.
	if (f->config.auto_cache)
		stampCache<Form>(node, e.attr);
	applyOverrides<Form>(f, e.attr, e.ino);
	return 0;
}

// Packs one entry at answer_len: 1 when it does not fit (nothing is
// registered for an entry that is not sent), -errno on failure, else 0.
template <class Form>
int packEntry(fuse_instance *f, DirHandle &dh, const char *name, const typename Form::Attr &attr, uint32_t flags,
	      off_t position)
{
	char *at = dh.answer.data() + dh.answer_len;
	// With wanted_len 4096 and 4000 bytes already packed, 96 are left for this entry.
	const size_t room = dh.wanted_len - dh.answer_len;
	size_t used;
	if (dh.plus) {
		typename Form::Entry e;
		// Zeroing leaves e.ino at 0, which tells the kernel that the entry carries no lookup.
		// Entries that skip registerEntry go out that way.
		std::memset(static_cast<void *>(&e), 0, sizeof(e));
		std::memcpy(static_cast<void *>(&e.attr), &attr, sizeof(e.attr));
		// A null buffer of size 0 only measures. The check must precede registerEntry, or a node
		// would gain a lookup that the kernel never hears of and so never forgets.
		if (addEntryPlus<Form>(dh.request, nullptr, 0, name, &e, position) > room)
			return 1;
		// The dot entries are never registered, even with full attributes: they name existing
		// directories, not children of this one.
		if ((flags & FUSE_FILL_DIR_PLUS) && !isDotOrDotDot(name)) {
			if (const int err = registerEntry<Form>(f, dh, name, e); err)
				return err;
		}
		// The size depends on the name, not on the fields registerEntry filled in, so the entry is
		// known to fit.
		used = addEntryPlus<Form>(dh.request, at, room, name, &e, position);
	} else {
		// Plain entries count no lookup, so packing can simply be tried and the returned size
		// compared with the room.
		used = addEntry<Form>(dh.request, at, room, name, &attr, position);
		if (used > room)
			return 1;
	}
	dh.answer_len += static_cast<uint32_t>(used);
	return 0;
}

// The attributes a filler keeps or sends for an entry.
template <class Form>
void entryAttributes(fuse_instance *f, const DirHandle &dh, const char *name, const typename Form::Attr *given,
		     uint32_t flags, typename Form::Attr &attr)
{
	std::memset(static_cast<void *>(&attr), 0, sizeof(attr));
	// In a plus listing the attributes count as complete only if the file system set
	// FUSE_FILL_DIR_PLUS. Without it just the inode number and the file type and mode bits are
	// used.
	if (given && (!dh.plus || (flags & FUSE_FILL_DIR_PLUS))) {
		attr = *given;
	} else {
		Form::setIno(attr, f->config.keep_inode_numbers && given ? inoOf<Form>(*given) : kUnknownIno);
		if (given)
			Form::setMode(attr, Form::mode(*given));
	}
	listedInode<Form>(f, dh, name, attr);
}

// Called by the file system for each entry, in one of two modes. Offset 0 keeps the entry for
// answerFromKept; another offset packs it straight into the answer. A return of 1 tells the file
// system to stop, either because the answer is full or because dh.error was set.
template <class Form>
int filler(void *buf, const char *name, const typename Form::Attr *given, off_t off, fuse_fill_dir_flags flags)
{
	auto &dh = *static_cast<DirHandle *>(buf);
	fuse_instance *f = dh.instance;
	if (flags & ~FUSE_FILL_DIR_PLUS) {
		dh.error = -EIO;
		return 1;
	}
	typename Form::Attr attr;
	entryAttributes<Form>(f, dh, name, given, flags, attr);
	if (off == 0) {
		// Set before the entry is stored, so listing() knows to answer from kept once readdir
		// returns.
		dh.listing_kept = true;
		try {
			DirEntry entry{};
			std::memcpy(entry.attr, &attr, sizeof(attr));
			entry.flags = static_cast<uint32_t>(flags);
			entry.name = name;
			dh.kept.push_back(std::move(entry));
		} catch (const std::bad_alloc &) {
			dh.error = -ENOMEM;
			return 1;
		}
		return 0;
	}
	// the file system mixed kept and offset listing
	if (dh.listing_kept || !dh.kept.empty()) {
		dh.error = -EIO;
		return 1;
	}
	if (!growAnswer(dh))
		return 1;
	// A full answer returns 1 with dh.error still 0, so what was packed so far is sent as a normal
	// reply.
	const int res = packEntry<Form>(f, dh, name, attr, static_cast<uint32_t>(flags), off);
	if (res < 0) {
		dh.error = res;
		return 1;
	}
	return res;
}

using PlainFiller = int (*)(void *, const char *, const struct stat *, off_t, fuse_fill_dir_flags);

template <class Form> int callReaddir(fuse_instance *f, const char *path, DirHandle &dh, off_t off, fuse_open_info *fi)
{
	const fuse_readdir_flags flags = dh.plus ? FUSE_READDIR_PLUS : FUSE_READDIR_DEFAULTS;
	if constexpr (Form::darwin) {
		// The file system must call this pointer with a Darwin record; the cast only makes it fit
		// the shared parameter type.
		auto fill = reinterpret_cast<fuse_fill_dir_fn>(reinterpret_cast<void (*)()>(&filler<Form>));
		return fuse_fs_readdir_darwin(f->fs, path, &dh, fill, off, fi, flags);
	} else {
		return fuse_fs_readdir(f->fs, path, &dh, static_cast<PlainFiller>(&filler<Form>), off, fi, flags);
	}
}

// Answers from the kept listing, entries after position off.
template <class Form> int answerFromKept(fuse_instance *f, DirHandle &dh, off_t off)
{
	if (!growAnswer(dh))
		return dh.error;
	// Entry i is sent with offset i + 1, so offsets double as indexes. A peer that last got index
	// 4 comes back with 5 and resumes there; an offset at or past the end packs nothing, which
	// reads as end of directory.
	for (size_t i = static_cast<size_t>(off); i < dh.kept.size(); i++) {
		const DirEntry &entry = dh.kept[i];
		typename Form::Attr attr;
		std::memcpy(static_cast<void *>(&attr), entry.attr, sizeof(attr));
		const int res = packEntry<Form>(f, dh, entry.name.c_str(), attr, entry.flags, static_cast<off_t>(i + 1));
		if (res < 0) {
			dh.error = res;
			return res;
		}
		if (res > 0)
			break;
	}
	return 0;
}

// Serves both listing requests. It finds the handle, then either runs the file system's readdir or
// continues a listing kept from an earlier request, and sends the packed bytes.
template <class Form> void listing(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_open_info *llfi, bool plus)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	std::shared_ptr<DirHandle> handle = findDirHandle(f, llfi->fh);
	// The number must belong to a handle opened on this very node; a number paired with another
	// inode is refused.
	if (!handle || handle->nodeid != ino) {
		fuse_reply_err(req, EBADF);
		return;
	}
	DirHandle &dh = *handle;
	// The answer buffer, kept entries and error field belong to the handle, so they are guarded
	// for the whole request, reply included.
	std::lock_guard listingGuard(dh.lock);
	fuse_open_info fi;
	std::memset(&fi, 0, sizeof(fi));
	fi.fh = dh.fh;
	if (off < 0) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	// Offset 0 is a rewind: the old listing is dropped so that the file system is asked again and
	// changes show up.
	if (off == 0)
		dh.listing_kept = false;
	dh.plus = plus;
	// The handle stores 32-bit lengths, so a larger size is clamped rather than wrapped.
	dh.wanted_len = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
	dh.answer_len = 0;
	dh.error = 0;
	int err = 0;
	// A file system that passes its own offsets never has a kept listing, so its readdir runs
	// again for each request, starting at off.
	if (off == 0 || !dh.listing_kept) {
		HeldPath path;
		err = f->fs->op.readdir ? takePathNullOk(f, ino, path) : takePath(f, ino, nullptr, false, path);
		if (err) {
			fuse_reply_err(req, -err);
			return;
		}
		dh.kept.clear();
		dh.listing_kept = false;
		dh.request = req;
		frame.arm();
		err = callReaddir<Form>(f, path.c_str(), dh, off, &fi);
		frame.disarm();
		dh.request = nullptr;
		// readdir may return 0 although the filler failed, so the filler's error is taken only
		// when readdir reported none.
		if (!err)
			err = dh.error;
		// A partial listing must not serve later offsets; the next request asks the file system
		// again.
		if (err)
			dh.listing_kept = false;
		releasePath(f, path);
		if (!err && dh.listing_kept) {
			dh.answer_len = 0;
			err = answerFromKept<Form>(f, dh, off);
		}
	} else {
		dh.request = req;
		err = answerFromKept<Form>(f, dh, off);
		dh.request = nullptr;
	}
	if (err) {
		fuse_reply_err(req, -err);
		return;
	}
	fuse_reply_buf(req, dh.answer.data(), dh.answer_len);
}

} // namespace

// Returns a shared pointer, so a handle stays alive for a running request even if libReleasedir
// takes it out of the table meanwhile.
std::shared_ptr<DirHandle> findDirHandle(fuse_instance *f, uint64_t number)
{
	std::lock_guard guard(f->lock);
	auto found = f->dir_handles.find(number);
	return found == f->dir_handles.end() ? nullptr : found->second;
}

// Enters a handle in the table, opens the directory through the layer, and gives the peer the
// table number while the file system's own handle stays in dh->fh. Each failure after the entry is
// made takes it out again.
void libOpendir(fuse_req_t req, fuse_ino_t ino, fuse_open_info *llfi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	std::shared_ptr<DirHandle> dh;
	uint64_t number;
	try {
		dh = std::make_shared<DirHandle>();
		std::lock_guard guard(f->lock);
		// Numbers count upwards and are not reused on release, so a stale number finds nothing
		// instead of a newer directory.
		number = ++f->last_dir_handle;
		f->dir_handles.emplace(number, dh);
	} catch (const std::bad_alloc &) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	dh->instance = f;
	dh->nodeid = ino;
	auto forget = [&] {
		std::lock_guard guard(f->lock);
		f->dir_handles.erase(number);
	};
	fuse_open_info fi;
	std::memset(&fi, 0, sizeof(fi));
	fi.flags = llfi->flags;
	HeldPath path;
	int err = takePath(f, ino, nullptr, false, path);
	if (err) {
		forget();
		fuse_reply_err(req, -err);
		return;
	}
	frame.arm();
	err = fuse_fs_opendir(f->fs, path.c_str(), &fi);
	frame.disarm();
	dh->fh = fi.fh;
	llfi->fh = number;
	llfi->keep_cache = fi.keep_cache;
	llfi->cache_readdir = fi.cache_readdir;
	if (err) {
		forget();
		fuse_reply_err(req, -err);
	} else if (fuse_reply_open(req, llfi) == -ENOENT) {
		// The open call was interrupted, so the kernel will send no RELEASEDIR for this handle;
		// the file system's side is closed here instead.
		fuse_fs_releasedir(f->fs, path.c_str(), &fi);
		forget();
	}
	releasePath(f, path);
}

void libReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_open_info *fi)
{
	// The form is picked per instance at run time, because the layer's flavour decides which
	// record its filler passes.
	if (instanceOf(req)->fs->darwin)
		listing<DarwinForm>(req, ino, size, off, fi, false);
	else
		listing<PlainForm>(req, ino, size, off, fi, false);
}

void libReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_open_info *fi)
{
	if (instanceOf(req)->fs->darwin)
		listing<DarwinForm>(req, ino, size, off, fi, true);
	else
		listing<PlainForm>(req, ino, size, off, fi, true);
}

// Takes the handle out of the table before the file system is told, so a second release of the
// same number gets EBADF.
void libReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_open_info *llfi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	std::shared_ptr<DirHandle> dh;
	{
		std::lock_guard guard(f->lock);
		auto found = f->dir_handles.find(llfi->fh);
		if (found != f->dir_handles.end() && found->second->nodeid == ino) {
			dh = found->second;
			f->dir_handles.erase(found);
		}
	}
	if (!dh) {
		fuse_reply_err(req, EBADF);
		return;
	}
	fuse_open_info fi;
	std::memset(&fi, 0, sizeof(fi));
	fi.fh = dh->fh;
	HeldPath path;
	// A directory whose path can no longer be built must still be released, so the failure only
	// leaves the path empty.
	if (!f->config.nullpath_ok && takePath(f, ino, nullptr, false, path) != 0)
		path = HeldPath{};
	frame.arm();
	fuse_fs_releasedir(f->fs, path.c_str(), &fi);
	frame.disarm();
	releasePath(f, path);
	// a listing still running on another worker finishes first
	{
		std::lock_guard listingGuard(dh->lock);
	}
	fuse_reply_err(req, 0);
}

void libFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_open_info *llfi)
{
	HandlerFrame frame(req);
	fuse_instance *f = frame.f;
	std::shared_ptr<DirHandle> dh = findDirHandle(f, llfi->fh);
	if (!dh) {
		fuse_reply_err(req, EBADF);
		return;
	}
	fuse_open_info fi;
	std::memset(&fi, 0, sizeof(fi));
	fi.fh = dh->fh;
	// The path may be null here, and the file system then has to work from fi.fh alone.
	const int err =
		frame.onPathNullOk(ino, [&](const char *path) { return fuse_fs_fsyncdir(f->fs, path, datasync, &fi); });
	replyResult(req, err);
}

} // namespace orvelfs3
