// Directory-entry packers for READDIR and READDIRPLUS buffers.
#include <cstring>

#include "Attributes.h"
#include "Darwin.h"
#include "ZVChannel/fuse_wire.h"

using namespace orvelfs3;

namespace {

// The overloads of inoOf and modeOf let the templates below serve both attribute types, choosing
// the right field at compile time.
uint64_t inoOf(const struct stat &st) { return st.st_ino; }
uint64_t inoOf(const fuse_darwin_attr_record &da) { return da.ino; }
uint32_t modeOf(const struct stat &st) { return st.st_mode; }
uint32_t modeOf(const fuse_darwin_attr_record &da) { return da.mode; }

// Writes the dirent and its zero-padded name; size is the whole entry's.
void packDirent(char *buf, size_t size, const char *name, size_t namelen, uint64_t ino, uint32_t mode, off_t off)
{
	fuse_dirent dirent{};
	dirent.ino = ino;
	dirent.off = static_cast<uint64_t>(off);
	dirent.namelen = static_cast<uint32_t>(namelen);
	// The file type sits in the top four bits of a 16-bit mode, so the shift yields the DT_ value:
	// a directory's 0x4000 becomes 4, a regular file's 0x8000 becomes 8.
	dirent.type = (mode & S_IFMT) >> 12;
	std::memcpy(buf, &dirent, sizeof(dirent));
	std::memcpy(buf + sizeof(dirent), name, namelen);
	// size includes the alignment padding, so the tail is cleared to keep stale buffer bytes out
	// of the reply.
	std::memset(buf + sizeof(dirent) + namelen, 0, size - sizeof(dirent) - namelen);
}

// Returns the size the entry needs whether or not it was written. A null buf asks for the size
// alone, and a result above bufsize tells the caller that nothing was stored.
template <class Attr> size_t addDirentry(char *buf, size_t bufsize, const char *name, const Attr &attr, off_t off)
{
	const size_t namelen = std::strlen(name);
	const size_t size = FUSE_DIRENT_SIZE(namelen);
	if (buf && size <= bufsize)
		packDirent(buf, size, name, namelen, inoOf(attr), modeOf(attr), off);
	return size;
}

template <class Entry> size_t addDirentryPlus(char *buf, size_t bufsize, const char *name, const Entry &e, off_t off)
{
	const size_t namelen = std::strlen(name);
	const size_t size = FUSE_DIRENTPLUS_SIZE(namelen);
	if (!buf || size > bufsize)
		return size;
	fuse_entry_out entry;
	fillEntry(entry, e);
	std::memcpy(buf, &entry, sizeof(entry));
	// The dirent follows the entry record, so both the position and the size passed on leave that
	// record out.
	packDirent(buf + sizeof(entry), size - sizeof(entry), name, namelen, inoOf(e.attr), modeOf(e.attr), off);
	return size;
}

} // namespace

extern "C" {

size_t fuse_add_direntry(fuse_req_t, char *buf, size_t bufsize, const char *name, const struct stat *stbuf,
			 off_t off)
{
	return addDirentry(buf, bufsize, name, *stbuf, off);
}

size_t fuse_add_direntry_darwin(fuse_req_t, char *buf, size_t bufsize, const char *name,
				const struct fuse_darwin_attr_record *attr, off_t off)
{
	return addDirentry(buf, bufsize, name, *attr, off);
}

size_t fuse_add_direntry_plus(fuse_req_t, char *buf, size_t bufsize, const char *name,
			      const struct fuse_entry_reply *e, off_t off)
{
	return addDirentryPlus(buf, bufsize, name, *e, off);
}

size_t fuse_add_direntry_plus_darwin(fuse_req_t, char *buf, size_t bufsize, const char *name,
				     const struct fuse_darwin_entry_reply *e, off_t off)
{
	return addDirentryPlus(buf, bufsize, name, *e, off);
}

} // extern "C"
